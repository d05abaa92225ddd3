// The shell's own error page, for when the window has no page of the office
// to show one on. What to say comes in the fragment, as percent-encoded JSON:
// {"detail", "retry", "title"}; "retry" true gives the page a Retry button,
// which asks the shell to load again what it knows to load. The page takes
// no address from anywhere. The heading, the text and the body look as they
// do on the engine's error page, which the shell draws on the page it finds;
// the fragment is read again when it changes, because a load of this page
// with another fragment does not load it anew.
'use strict';

function draw() {
  let page = {};
  try {
    page = JSON.parse(decodeURIComponent(location.hash.slice(1))) || {};
  } catch (e) {
    page = {};
  }
  const h = document.createElement('h1'), p = document.createElement('pre');
  h.textContent = typeof page.title === 'string' ? page.title : '';
  p.textContent = typeof page.detail === 'string' ? page.detail : '';
  h.style.cssText = 'font:600 16px system-ui;color:#ff5d7a';
  p.style.cssText =
    'white-space:pre-wrap;font:12px/1.5 ui-monospace,monospace;color:#8d99ab;max-width:640px';
  const parts = [h, p];
  if (page.retry === true) {
    const b = document.createElement('button');
    b.textContent = 'Retry';
    b.addEventListener('click', () => {
      const shell = window.webkit && window.webkit.messageHandlers.tavoPage;
      if (shell) shell.postMessage('retry');
    });
    parts.push(b);
  }
  document.body.replaceChildren(...parts);
  document.body.style.cssText =
    'margin:0;height:100vh;display:grid;place-content:center;gap:8px;background:#0b1018;' +
    'color:#dfe7f2;padding:24px';
}

draw();
addEventListener('hashchange', draw);

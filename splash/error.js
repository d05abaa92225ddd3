// The shell's own error page. What to say comes in the fragment, as
// percent-encoded JSON: {"detail", "output", "restart", "retry", "title"}.
// "output" is the engine's last output, shown in a collapsed Details block;
// "retry" true gives the page a Retry button and "restart" true a button that
// starts the program again; every page has a Quit. The buttons ask the shell
// for the action, which alone knows what it leads to: the page takes no
// address from anywhere. The strip along the top moves the window, as the
// office's own header does. The fragment is read again when it changes,
// because a load of this page with another fragment does not load it anew.
'use strict';

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(label, action, className) {
  const b = element('button', className, label);
  b.addEventListener('click', () => {
    const shell = window.webkit && window.webkit.messageHandlers.tavoPage;
    if (shell) shell.postMessage(action);
  });
  return b;
}

function draw() {
  let page = {};
  try {
    page = JSON.parse(decodeURIComponent(location.hash.slice(1))) || {};
  } catch (e) {
    page = {};
  }
  const text = (value) => (typeof value === 'string' ? value : '');
  const strip = element('div', 'strip');
  strip.setAttribute('data-tavo-drag-region', '');
  const main = element('main');
  main.append(element('h1', '', text(page.title)), element('p', 'detail', text(page.detail)));
  if (text(page.output)) {
    const details = element('details');
    details.append(element('summary', '', 'Details'), element('pre', 'output', page.output));
    main.append(details);
  }
  const actions = element('div', 'actions');
  if (page.retry === true) actions.append(button('Retry', 'retry'));
  if (page.restart === true) actions.append(button('Restart TAVO Office', 'restart'));
  actions.append(button('Quit', 'quit', actions.children.length ? 'quiet' : ''));
  main.append(actions);
  // The strip comes last, so that what a person selects and copies begins
  // with the title.
  document.body.replaceChildren(main, strip);
}

draw();
addEventListener('hashchange', draw);

// The office page. It works in an ordinary browser too: every use of the
// desktop bridge is guarded, and a missing bridge only shows as a message.
"use strict";

const $ = (id) => document.getElementById(id);

// The desktop shell's bridge, when there is one. Answers resolve; refusals
// reject with a short text, which the panels show as it stands.
function invoke(command, args = {}) {
  const ipc = window.__TAVO_IPC__;
  if (!ipc) return Promise.reject("This office is not running in the desktop app.");
  return ipc.invoke(command, args);
}

let toastTimer;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("on");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("on"), 2500);
}

// Views -----------------------------------------------------------------------

let view = "office";
function show(name) {
  view = name;
  for (const s of document.querySelectorAll(".view")) s.classList.toggle("on", s.id === name);
  for (const b of document.querySelectorAll("nav button")) b.classList.toggle("on", b.dataset.view === name);
  // The shell's browser views float above the page; they must go when the
  // browser panel does, and come back at the panel's place when it returns.
  if (name === "browser") browser.open();
  else browser.close();
}
for (const b of document.querySelectorAll("nav button")) b.onclick = () => show(b.dataset.view);

// The title bar is transparent, so the header is where the user grabs the
// window; buttons inside it keep their clicks.
$("bar").addEventListener("mousedown", (e) => {
  if (e.button === 0 && !e.target.closest("button")) window.__TAVO_IPC__?.invoke("start_dragging")?.catch(() => {});
});

// Desks -----------------------------------------------------------------------

let state = { agents: [], projects: [] };
let openDesk = null;

function renderDesks() {
  const box = $("desks");
  box.replaceChildren(...state.agents.map((a) => {
    const d = document.createElement("div");
    d.className = "desk" + (a.waiting ? " waiting" : "") + (openDesk === a.agent ? " open" : "");
    d.id = "desk-" + a.agent;
    const h = document.createElement("h3");
    h.textContent = a.name;
    const task = document.createElement("small");
    task.textContent = a.task + (a.waiting ? " (waiting for you)" : "");
    const root = document.createElement("small");
    root.textContent = a.root;
    const bar = document.createElement("div");
    bar.className = "bar";
    bar.innerHTML = `<i style="width:${a.progress}%"></i>`;
    const ask = document.createElement("button");
    ask.textContent = a.waiting ? "Allow" : "Needs permission";
    // The engine prints the notify line; the shell turns it into a notification.
    ask.onclick = () => post("/api/notify", { agent: a.agent, waiting: !a.waiting }).then(refresh);
    d.append(h, task, root, bar, ask);
    return d;
  }));
}

function post(url, body) {
  return fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
}

async function refresh() {
  try {
    state = await (await fetch("/api/state")).json();
  } catch (_) {
    return; // the engine is going away; the shell will say so
  }
  renderDesks();
  const select = $("project");
  if (!select.options.length) {
    for (const p of state.projects) select.add(new Option(p.name, p.root));
  }
}
setInterval(refresh, 2000);
refresh();

// Called by the shell when the user comes back through a notification.
window.tavoOpen = ({ agent, root } = {}) => {
  const a = state.agents.find((x) => x.agent === agent && x.root === root) ||
            state.agents.find((x) => x.agent === agent);
  show("office");
  openDesk = a ? a.agent : null;
  renderDesks();
  if (a) $("desk-" + a.agent).scrollIntoView({ block: "nearest" });
  toast(a ? `Opened ${a.name}'s desk` : `No desk for ${agent}`);
};

// The application menu -----------------------------------------------------------

const MENU = {
  office: () => show("office"),
  town: () => show("town"),
  "edit-town": () => { show("town"); $("town-mode").textContent = "Editing the town."; },
  settings: () => show("updates"),
  tour: () => toast("The guided tour starts with your desks."),
};
window.tavoMenu = (id) => {
  if (typeof id === "string" && id.startsWith("graphics:")) {
    $("graphics").textContent = id.slice("graphics:".length);
  } else if (MENU[id]) {
    if (id === "town") $("town-mode").textContent = "Viewing the town.";
    MENU[id]();
  }
  toast(`Menu: ${id}`);
};

// Device location -----------------------------------------------------------------

// The shell POSTs the location to our server and then raises this event; the
// event carries nothing, so the page asks its server. The Town panel shows
// the town and, under it, its region.
window.addEventListener("tavo-device-location", async () => {
  const body = await (await fetch("/api/location")).json().catch(() => null);
  const d = body && body.device;
  if (!d || !d.name) return;
  $("place").textContent = d.name;
  $("town-place").textContent = d.name;
  $("town-place").classList.add("known");
  $("town-region").textContent = d.detail || "";
});

// Updates -----------------------------------------------------------------------

function updateCall(command) {
  const out = $("update-out");
  invoke(command)
    .then((answer) => { out.textContent = `${command}: ${JSON.stringify(answer, null, 2)}`; })
    .catch((err) => { out.textContent = `${command} refused: ${err}`; });
}
$("update-state").onclick = () => updateCall("update_state");
$("update-check").onclick = () => updateCall("update_check");
$("update-restart").onclick = () => updateCall("update_restart");
// Following the state keeps the shell from asking about restarts by itself:
// the page shows it instead.
setInterval(() => { if (view === "updates") updateCall("update_state"); }, 30000);

// Browser --------------------------------------------------------------------------

const browser = (() => {
  let poll = null;
  const project = () => $("project").value || "default";
  const status = (text) => { $("browser-status").textContent = text || ""; };
  const rect = () => {
    const r = $("viewport").getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };
  const call = (command, args) => invoke(command, { project: project(), ...args })
    .then((answer) => { status(""); return answer; })
    .catch((err) => { status(`${command}: ${err}`); throw err; });
  const quiet = (p) => p.catch(() => {});

  async function tabs() {
    const { active, tabs } = await invoke("browser_tabs", { project: project() });
    $("tabs").replaceChildren(...tabs.map((t) => {
      const b = document.createElement("button");
      b.textContent = (t.loading ? "… " : "") + (t.title || t.url || `Tab ${t.tab}`);
      b.className = t.tab === active ? "on" : "";
      b.onclick = () => quiet(call("browser_show", { tab: t.tab, ...rect() }));
      return b;
    }));
    const current = tabs.find((t) => t.tab === active);
    if (current && document.activeElement !== $("address")) $("address").value = current.url;
    return { active, tabs };
  }

  function open(extra = {}) {
    quiet(call("browser_show", { ...extra, ...rect() }));
    if (!poll) poll = setInterval(() => quiet(tabs()), 500);
  }
  function close() {
    clearInterval(poll);
    poll = null;
    quiet(invoke("browser_hide"));
  }

  // The native view must follow the rectangle whenever the layout moves.
  new ResizeObserver(() => { if (poll) quiet(call("browser_bounds", rect())); }).observe($("viewport"));
  $("project").onchange = () => open();

  $("address").onkeydown = (e) => { if (e.key === "Enter") quiet(call("browser_go", { to: e.target.value })); };
  $("back").onclick = () => quiet(call("browser_go", { to: "back" }));
  $("forward").onclick = () => quiet(call("browser_go", { to: "forward" }));
  $("reload").onclick = () => quiet(call("browser_go", { to: "reload" }));
  $("stop").onclick = () => quiet(call("browser_go", { to: "stop" }));
  $("new-tab").onclick = () => open({ newTab: true });
  $("close-tab").onclick = async () => {
    const { active } = await tabs().catch(() => ({}));
    if (active == null) return;
    const after = await call("browser_close_tab", { tab: active }).catch(() => null);
    // Closing does not show the next tab by itself; the page asks for it.
    if (after && after.active != null) open({ tab: after.active });
  };

  $("cookies").onclick = async () => {
    const list = await call("browser_cookies", { url: $("address").value }).catch(() => null);
    if (!list) return;
    $("cookie-list").replaceChildren(...list.map((c) => {
      const li = document.createElement("li");
      li.textContent = `${c.name} (${c.domain ?? "this host"}) `;
      if (c.domain) {
        const forget = document.createElement("button");
        forget.textContent = "Forget";
        forget.onclick = () => call("browser_forget", { host: c.domain })
          .then((n) => { toast(`Forgot ${n} cookie${n === 1 ? "" : "s"}`); $("cookies").click(); })
          .catch(() => {});
        li.append(forget);
      }
      return li;
    }));
  };
  $("snapshot").onclick = () => call("browser_snapshot")
    .then((jpeg) => { $("picture").src = "data:image/jpeg;base64," + jpeg; })
    .catch(() => {});

  return { open, close };
})();

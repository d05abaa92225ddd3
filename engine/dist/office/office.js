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
  if (name === "updates") updateState();
}
for (const b of document.querySelectorAll("nav button")) b.onclick = () => show(b.dataset.view);

// Desks -----------------------------------------------------------------------

let state = { agents: [], projects: [] };
let openDesk = null;

// Each desk's element, made once and then changed only where its run did:
// the office polls its engine, and a desk rebuilt with the same content
// would still be drawn again, so a page with nothing new would repaint its
// whole desk area at every poll.
const deskElements = new Map();

function set(node, key, value) {
  if (node[key] !== value) node[key] = value;
}

function makeDesk(agent) {
  const d = document.createElement("div");
  d.id = "desk-" + agent;
  const h = document.createElement("h3");
  const task = document.createElement("small");
  const root = document.createElement("small");
  const bar = document.createElement("div");
  bar.className = "bar";
  const fill = document.createElement("i");
  bar.append(fill);
  const ask = document.createElement("button");
  d.append(h, task, root, bar, ask);
  return { d, h, task, root, fill, ask };
}

function renderDesks() {
  const box = $("desks");
  const shown = state.agents.map((a) => {
    let e = deskElements.get(a.agent);
    if (!e) deskElements.set(a.agent, (e = makeDesk(a.agent)));
    set(e.d, "className", "desk" + (a.waiting ? " waiting" : "") + (openDesk === a.agent ? " open" : ""));
    set(e.h, "textContent", a.name);
    set(e.task, "textContent", a.task + (a.waiting ? " (waiting for you)" : ""));
    set(e.root, "textContent", a.root);
    const width = `${a.progress}%`;
    if (e.fill.style.width !== width) e.fill.style.width = width;
    set(e.ask, "textContent", a.waiting ? "Allow" : "Ask for permission");
    // The engine prints the notify line; the shell turns it into a notification.
    e.ask.onclick = () => post("/api/notify", { agent: a.agent, waiting: !a.waiting }).then(refresh);
    return e.d;
  });
  for (const [agent, e] of deskElements) {
    if (!shown.includes(e.d)) deskElements.delete(agent);
  }
  // The desks are put in order only when it differs, which is never while
  // the same runs go on.
  const same = shown.length === box.children.length && shown.every((d, i) => box.children[i] === d);
  if (!same) box.replaceChildren(...shown);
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
    // The tab strip shows the chosen project's tabs from the start; asking
    // for them also lets the shell get the project's first tab ready.
    browser.tabs().catch(() => {});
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
// The Graphics choices by their menu identifiers, in the menu's words.
const GRAPHICS = { "graphics:auto": "Auto", "graphics:low": "Low", "graphics:medium": "Medium",
                   "graphics:high": "High", "graphics:ultra": "Ultra" };
window.tavoMenu = (id) => {
  if (GRAPHICS[id]) {
    $("graphics").textContent = GRAPHICS[id];
    toast(`Graphics: ${GRAPHICS[id]}`);
  } else if (MENU[id]) {
    if (id === "town") $("town-mode").textContent = "Viewing the town.";
    MENU[id]();
  }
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
// The shell says so when no location will come: there is no location
// service, or it does not let the office know.
window.addEventListener("tavo-device-location-unavailable", (e) => {
  const why = e.detail && e.detail.reason;
  $("town-place").textContent = why === "refused"
    ? "Location is not allowed for TAVO Office on this computer."
    : "Location is not available on this computer.";
  $("town-place").classList.remove("known");
  $("town-region").textContent = "";
});

// Updates -----------------------------------------------------------------------

function bytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB"];
  let v = n / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text != null) e.textContent = text;
  if (className) e.className = className;
  return e;
}

// The shell's update state as a person reads it.
// When "Check now" was pressed, until the shell's phase shows that check.
let checkAsked = 0;

function renderUpdates({ current, enabled, packaged, phase }) {
  $("update-current").textContent = `This is TAVO Office ${current}.`;
  const box = $("update-phase");
  const p = phase || {};
  // "at" is in milliseconds.
  const at = (t) => (typeof t === "number" ? new Date(t).toLocaleTimeString() : "");
  // A copy that does not update itself has nothing to check.
  $("update-check").hidden = !enabled;
  const answered = p.state === "checking" || p.state === "downloading" || p.state === "ready" ||
                   (typeof p.at === "number" && p.at >= checkAsked);
  if (answered || Date.now() - checkAsked > 30000) checkAsked = 0;
  let parts;
  if (!enabled) {
    parts = [el("p", "This copy does not update itself.")];
    if (packaged) parts.push(el("p", "Updates come from your system's package manager.", "muted"));
  } else if (p.state === "checking" || checkAsked) {
    parts = [el("p", "Checking…")];
  } else if (p.state === "upToDate") {
    parts = [el("p", `Up to date${at(p.at) ? ` (checked at ${at(p.at)})` : ""}.`)];
  } else if (p.state === "downloading") {
    const bar = el("progress");
    bar.id = "update-progress";
    if (typeof p.total === "number" && p.total > 0) { bar.max = p.total; bar.value = p.got; }
    const of = typeof p.total === "number" ? ` of ${bytes(p.total)}` : "";
    parts = [el("p", `Downloading version ${p.version}…`), bar, el("p", `${bytes(p.got || 0)}${of}`, "muted")];
  } else if (p.state === "ready") {
    const restart = el("button", "Restart now");
    restart.id = "update-restart";
    restart.onclick = () => invoke("update_restart").catch((err) => toast(`Restart refused: ${err}`));
    parts = [el("p", `Version ${p.version} is installed. Restart to use it; agents at work keep running.`)];
    if (p.notes) parts.push(el("h3", "What's new"), el("pre", p.notes));
    parts.push(restart);
  } else if (p.state === "failed") {
    parts = [el("p", "The last update did not work:"), el("p", p.message, "status")];
  } else {
    parts = [el("p", "No check has run yet.")];
  }
  box.replaceChildren(...parts);
}

function updateState() {
  return invoke("update_state").then(renderUpdates)
    .catch((err) => $("update-phase").replaceChildren(el("p", `The update state is not available: ${err}`, "status")));
}
// The press shows at once; the shell's phase takes over once the check runs.
$("update-check").onclick = () => {
  checkAsked = Date.now();
  $("update-phase").replaceChildren(el("p", "Checking…"));
  invoke("update_check").then(updateState).catch((err) => {
    checkAsked = 0;
    toast(`Check refused: ${err}`);
  });
};
// Following the state keeps the shell from asking about restarts by itself:
// the page shows it instead, and asks only while the panel is open.
setInterval(() => { if (view === "updates") updateState(); }, 1000);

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
  // The buttons that step the active tab's page; their ids are the steps.
  const steps = ["back", "forward", "reload", "stop"];
  // The side panel's tools read the active tab, so they too wait for one.
  const tools = ["cookies", "snapshot"];

  async function tabs() {
    const { active, tabs } = await invoke("browser_tabs", { project: project() });
    $("tabs").replaceChildren(...tabs.map((t) => {
      const b = document.createElement("button");
      b.textContent = (t.loading ? "… " : "") + (t.title || t.url || `Tab ${t.tab}`);
      b.className = t.tab === active ? "on" : "";
      b.onclick = () => quiet(call("browser_show", { tab: t.tab, ...rect() }));
      return b;
    }));
    // The field follows the tab (links, in-page navigation, a new tab from a
    // link), except while the user is typing an address of their own. With
    // no tab left it is cleared, and the steps that need a page are out of
    // reach until there is one again, as are the cookies and the picture.
    const current = tabs.find((t) => t.tab === active);
    const url = current ? current.url : "";
    if (!typing && $("address").value !== url) $("address").value = url;
    for (const id of [...steps, ...tools]) $(id).disabled = !current;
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
  $("project").onchange = () => { showPicture(); $("cookie-list").replaceChildren(); open(); };

  // Typing marks the field as the user's until the address is sent or the
  // field is left; then it follows the tab again.
  let typing = false;
  $("address").oninput = () => { typing = true; };
  $("address").onblur = () => { typing = false; };
  $("address").onkeydown = async (e) => {
    if (e.key !== "Enter") return;
    typing = false;
    const to = e.target.value;
    // With no tab left, an address opens one instead of going nowhere.
    const { active } = await invoke("browser_tabs", { project: project() }).catch(() => ({}));
    if (active == null) quiet(call("browser_show", { newTab: true, url: to, ...rect() }));
    else quiet(call("browser_go", { to }));
  };
  // A step asked for before the buttons have caught up with a closed last
  // tab does nothing, as the disabled button would.
  for (const to of steps) {
    $(to).onclick = async () => {
      const { active } = await tabs().catch(() => ({}));
      if (active != null) quiet(call("browser_go", { to }));
    };
  }
  $("new-tab").onclick = () => open({ newTab: true });
  $("close-tab").onclick = async () => {
    const { active } = await tabs().catch(() => ({}));
    if (active == null) return;
    const after = await call("browser_close_tab", { tab: active }).catch(() => null);
    // Closing does not show the next tab by itself; the page asks for it.
    if (after && after.active != null) open({ tab: after.active });
    else quiet(tabs());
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
  // Each project keeps its own picture; switching projects shows that
  // project's, or none.
  const pictures = new Map();
  const showPicture = () => {
    const src = pictures.get(project());
    if (src) $("picture").src = src;
    else $("picture").removeAttribute("src");
  };
  $("snapshot").onclick = () => {
    const of = project();
    call("browser_snapshot")
      .then((jpeg) => { pictures.set(of, "data:image/jpeg;base64," + jpeg); showPicture(); })
      .catch(() => {});
  };

  return { open, close, tabs };
})();

#pragma once
// The two halves of the command bridge that run in the office view's top
// frame. They are plain text, with nothing of GTK in them, so that the bridge
// benchmark can run the very same relay against a bare message handler and
// tell the relay's cost from the shell's.

namespace tavo::fw::bridge {

// Defined before any page script runs, in the top frame only. It keeps its
// own references to what it uses, so a page that later replaces JSON or the
// DOM's methods changes nothing for the bridge (and could only fool itself
// anyway: the shell judges each call by what the web engine reports, not by
// this script).
//
// A call goes as an event on the document to the bridge's other half
// (kCarrierScript), in a script world of its own that alone can reach the
// shell's message handler: the event's data is the command (URI-escaped, so
// that it holds no line feed) and the JSON arguments, its lastEventId the
// call's number. The answer comes back the same way, its data the JSON
// answer ("tavo-ipc:answer") or the error text ("tavo-ipc:refusal"). Events
// are dispatched at once, so neither leg waits for a turn of the page's event
// loop, and a large answer is handed over as it came, never cut from a
// longer text.
inline constexpr const char* kBridgeScript = R"JS((() => {
  const stringify = JSON.stringify, parse = JSON.parse, encode = encodeURIComponent;
  const call = Function.prototype.call;
  const dispatch = call.bind(EventTarget.prototype.dispatchEvent);
  const listen = call.bind(EventTarget.prototype.addEventListener);
  const data = call.bind(Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get);
  const number = call.bind(Object.getOwnPropertyDescriptor(MessageEvent.prototype, "lastEventId").get);
  const Message = MessageEvent, P = Promise, doc = document;
  const pending = Object.create(null);
  let next = 0;
  const settle = (ok) => (e) => {
    const id = number(e), waiting = pending[id], text = data(e);
    if (!waiting || typeof text !== "string") return;
    delete pending[id];
    if (!ok) return waiting[1](text);
    let value;
    try { value = parse(text); } catch (err) { return waiting[1]("The command did not answer."); }
    waiting[0](value);
  };
  listen(doc, "tavo-ipc:answer", settle(true));
  listen(doc, "tavo-ipc:refusal", settle(false));
  const invoke = (command, args) => {
    // What JSON cannot write (a function, undefined) is no arguments at all.
    const body = stringify(args === undefined ? {} : args) ?? "{}";
    // The shell refuses more than 1 MiB anyway; saying so here spares the
    // page and the shell the transfer. The length in UTF-16 units never
    // exceeds the length in bytes, so nothing the shell would take is refused.
    if (body.length > 1048576) return P.reject("The call's arguments are larger than 1 MiB.");
    const id = String(++next);
    return new P((resolve, reject) => {
      pending[id] = [resolve, reject];
      dispatch(doc, new Message("tavo-ipc:call",
        { data: encode(String(command)) + "\n" + body, lastEventId: id }));
    });
  };
  Object.defineProperty(window, "__TAVO_IPC__", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The bridge's other half, in the top frame of a script world that page
// scripts cannot enter: only this script can reach the message handler, so
// every message the shell hears comes from the top frame of its view, never
// from a frame of another origin inside it.
inline constexpr const char* kCarrierScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.tavoIpc;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const answer = (type, id, text) =>
    doc.dispatchEvent(new MessageEvent(type, { data: text, lastEventId: id }));
  doc.addEventListener("tavo-ipc:call", (e) => {
    const id = e.lastEventId, message = e.data;
    if (typeof message !== "string") return;
    post(message).then(
      (v) => typeof v === "string" ? answer("tavo-ipc:answer", id, v)
                                   : answer("tavo-ipc:refusal", id, "The command did not answer."),
      (err) => answer("tavo-ipc:refusal", id,
                      String(err && err.message !== undefined ? err.message : err)));
  });
})();
)JS";

inline constexpr const char* kCarrierWorld = "tavo-ipc";
inline constexpr const char* kCarrierHandler = "tavoIpc";

}  // namespace tavo::fw::bridge

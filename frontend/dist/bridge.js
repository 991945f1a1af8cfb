// The page's half of the bridge to the Pelto back end.
//
//   await pelto.ready;                                  // secret read, cookie set
//   const id = pelto.methodId("pelto/shell.KeyValueStore.Get");
//   const v = await pelto.call("pelto/shell.KeyValueStore.Get", "theme");
//   const off = pelto.on("files:dropped", (payload) => { ... });
//
// A method's number is the 32-bit FNV-1a hash of the UTF-8 bytes of its qualified
// name, the same number the back end derives. The secret arrives in the page's address
// fragment (#token=...), which browsers never send to a server; it is kept in memory
// only and removed from the address bar.
(function () {
  "use strict";

  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const token = params.get("token") || "";
  if (token) {
    params.delete("token");
    const rest = params.toString();
    history.replaceState(null, "", location.pathname + location.search + (rest ? "#" + rest : ""));
  }

  function methodId(name) {
    const bytes = new TextEncoder().encode(name);
    let h = 0x811c9dc5;
    for (const b of bytes) {
      h ^= b;
      h = Math.imul(h, 0x01000193);
    }
    return h >>> 0;
  }

  class BridgeError extends Error {
    constructor(message, status) {
      super(message);
      this.name = "BridgeError";
      this.status = status;
    }
  }

  async function callById(id, args) {
    const res = await fetch("/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Pelto-Token": token },
      body: JSON.stringify({ id: id, args: args || [] }),
      cache: "no-store",
    });
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      throw new BridgeError("bad reply from the back end (" + res.status + ")", res.status);
    }
    if (body && Object.prototype.hasOwnProperty.call(body, "error")) throw new BridgeError(body.error, res.status);
    return body ? body.result : null;
  }

  function call(name, ...args) {
    return callById(methodId(name), args);
  }

  // One event stream for all listeners; the browser reconnects by itself.
  const listeners = new Map();
  let source = null;
  let openResolve;
  const opened = new Promise((r) => (openResolve = r));

  function attach(name) {
    source.addEventListener(name, (e) => {
      let data = null;
      try {
        data = JSON.parse(e.data);
      } catch (err) {
        data = e.data;
      }
      for (const fn of listeners.get(name) || []) {
        try {
          fn(data);
        } catch (err) {
          console.error(err);
        }
      }
    });
  }

  function on(name, fn) {
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
      if (source) attach(name);
    }
    listeners.get(name).add(fn);
    return () => off(name, fn);
  }

  function off(name, fn) {
    const set = listeners.get(name);
    if (set) set.delete(fn);
  }

  function connect() {
    source = new EventSource("/events?token=" + encodeURIComponent(token));
    source.addEventListener("open", () => openResolve());
    for (const name of listeners.keys()) attach(name);
  }

  async function start() {
    if (!token) throw new BridgeError("no token in the page address", 401);
    // The file server (<img src="/files/...">) is reached with a cookie.
    const res = await fetch("/session", { method: "POST", headers: { "X-Pelto-Token": token }, cache: "no-store" });
    if (!res.ok) throw new BridgeError("the back end refused the token", res.status);
    connect();
    await opened;
  }

  // Files dropped on the window are the back end's business: keep the view from
  // navigating to them.
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());

  const ready = start();
  window.pelto = Object.freeze({ ready, methodId, call, callById, on, off, BridgeError });
})();

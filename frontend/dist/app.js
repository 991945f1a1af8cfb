// A minimal console over the bridge: call any bound method, watch the events.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const known = [
    "chat:stream", "chat:topic:updated", "generation:topic:updated", "chat:summary:auto-complete",
    "files:dropped", "audio:recording:started", "audio:recording:stopped", "audio:recording:cancelled",
    "marketplace:order_created", "marketplace:order_updated", "marketplace:order_status_changed",
    "marketplace:order_partially_filled", "marketplace:trade_completed",
  ];
  for (const name of known) {
    pelto.on(name, (data) => {
      $("events").textContent = new Date().toISOString() + " " + name + " " + JSON.stringify(data) + "\n" + $("events").textContent;
    });
  }
  pelto.ready.then(
    () => ($("status").textContent = "connected"),
    (e) => ($("status").textContent = "not connected: " + e.message),
  );
  $("call-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const name = $("method").value.trim();
    let args = [];
    try {
      args = $("args").value.trim() ? JSON.parse($("args").value) : [];
      if (!Array.isArray(args)) args = [args];
      const result = await pelto.call(name, ...args);
      $("result").textContent = JSON.stringify(result, null, 2);
    } catch (err) {
      $("result").textContent = "error: " + err.message;
    }
  });
})();

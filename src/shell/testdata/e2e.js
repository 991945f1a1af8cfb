// Drives the bridge from a real browser and reports what it saw through a bound method.
(async function () {
  "use strict";
  const out = document.getElementById("out");
  const report = (o) => pelto.call("pelto/e2e.Probe.Report", o);
  try {
    await pelto.ready;
    const ticks = [];
    const allTicks = new Promise((resolve) =>
      pelto.on("e2e:tick", (d) => {
        ticks.push(d.n);
        if (ticks.length === 3) resolve();
      }),
    );
    const greeting = await pelto.call("pelto/e2e.Probe.Greet", "browser");
    await allTicks;
    let error = "";
    try {
      await pelto.call("pelto/e2e.Probe.Fail");
    } catch (e) {
      error = e.message;
    }
    const imageWidth = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(-1);
      img.src = "/files/dot%20one.png";
    });
    const outcome = {
      greeting,
      ticks,
      error,
      imageWidth,
      tokenLeftInAddress: location.href.includes("token="),
      idOfAdd: pelto.methodId("pelto/e2e.Probe.Greet"),
    };
    out.textContent = JSON.stringify(outcome);
    await report(outcome);
  } catch (e) {
    out.textContent = "failed: " + e.message;
    try {
      await report({ failure: String(e.message) });
    } catch (_) {}
  }
})();

// The browser's side of bench/remote-page.sh: node bench/remote-page.mjs ORIGIN MAC_ID CREDENTIAL
// RUNS. Chromium's CPU is throttled four times throughout.

const { chromium } = await import(process.env.PEMROK_PLAYWRIGHT);
const [origin, macId, credential, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const throttle = 4;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const phone = {
  viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) " +
    "Chrome/131.0.0.0 Mobile Safari/537.36",
};

async function throttled(context) {
  const page = await context.newPage();
  const session = await context.newCDPSession(page);
  await session.send("Emulation.setCPUThrottlingRate", { rate: throttle });
  return page;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const worst = (values) => Math.max(...values);
const line = (label, values) => console.log(
  `${label.padEnd(40)} median ${median(values).toFixed(0).padStart(5)} ms   worst ` +
  `${worst(values).toFixed(0).padStart(5)} ms`);

// Opening the pairing link in a fresh browser profile, nothing cached: to the first paint.
// The payload is well formed; the page paints its form before it sends anything.
const payload = Buffer.from(JSON.stringify({
  version: 1, macId, sessionId: "5B0E9C1A-2F3D-4A6B-8C7D-9E0F1A2B3C4D",
  bootstrapSecret: "A".repeat(42) + "A",
})).toString("base64url");
const firstPaint = [];
let transferred = 0;
for (let run = 0; run < runs; run++) {
  const context = await browser.newContext(phone);
  const page = await throttled(context);
  await page.goto(`${origin}/remote/#pair=${payload}`, { waitUntil: "load" });
  await page.getByLabel("Name of this phone").waitFor();
  const timing = await page.evaluate(() => {
    const paint = performance.getEntriesByName("first-paint")[0];
    const entries = [...performance.getEntriesByType("navigation"),
      ...performance.getEntriesByType("resource")];
    return {
      paint: paint ? paint.startTime : NaN,
      bytes: entries.reduce((sum, entry) => sum + entry.transferSize, 0),
    };
  });
  firstPaint.push(timing.paint);
  transferred = timing.bytes;
  await context.close();
}

// Taps on a paired page, alternating Zed and Obsidian so that each brings a window forward.
const context = await browser.newContext(phone);
const page = await throttled(context);
await page.goto(`${origin}/remote/`);
await page.evaluate(([macId, credential]) => localStorage.setItem("pemrok.pairing",
  JSON.stringify({ macId, phoneId: "6F0EEFF5-6E1D-4CA6-BCE5-28BF9B3BAAD0", credential,
    macName: "" })), [macId, credential]);
await page.reload();
await page.evaluate(() => {
  window.benchMarks = {};
  document.addEventListener("click", () => { window.benchMarks.tap = performance.now(); }, true);
  new MutationObserver(() => {
    const text = document.getElementById("outcome").textContent;
    if (/launched|in front|not installed/.test(text)) {
      window.benchMarks.outcome = performance.now();
    }
  }).observe(document.getElementById("outcome"), { childList: true, characterData: true, subtree: true });
});
const tapToOutcome = [];
const answer = [];
const answerToOutcome = [];
for (let run = -2; run < runs; run++) {
  const app = run % 2 ? "Obsidian" : "Zed";
  await page.evaluate(() => { window.benchMarks = {}; performance.clearResourceTimings(); });
  await page.getByRole("button", { name: app, exact: true }).tap();
  await page.waitForFunction(() => window.benchMarks.outcome !== undefined, null, { timeout: 30000 });
  const marks = await page.evaluate(() => {
    const command = performance.getEntriesByType("resource")
      .filter((entry) => entry.name.endsWith("/v1/commands/activate-app")).pop();
    return { ...window.benchMarks, start: command.startTime, end: command.responseEnd };
  });
  if (run < 0) {
    continue; // the first tap of each app launches it; from then on each one brings it forward
  }
  tapToOutcome.push(marks.outcome - marks.tap);
  answer.push(marks.end - marks.start);
  answerToOutcome.push(marks.outcome - marks.end);
}
await browser.close();

console.log(`The phone page in Chromium, CPU throttled ${throttle}x, ${runs} runs each`);
console.log(`${"page transfer size (all files)".padEnd(40)} ${transferred} bytes`);
line("open link to first paint", firstPaint);
line("tap to outcome shown", tapToOutcome);
line("command's own answer (request to end)", answer);
line("answer to outcome shown", answerToOutcome);

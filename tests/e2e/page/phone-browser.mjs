// The person with the phone, in Debian's Chromium as a phone's browser. It asks the test
// program (PageE2eTests.cpp) for what the person at the computer does, one "@@word argument"
// line on standard output, and reads the answer from standard input.

import { createInterface } from "node:readline";
import { strict as assert } from "node:assert";
import { join } from "node:path";

const { chromium } = await import(process.env.PEMROK_PLAYWRIGHT);
const screenshots = process.env.PEMROK_SCREENSHOTS;

const reader = createInterface({ input: process.stdin });
const answers = reader[Symbol.asyncIterator]();
async function ask(word, argument = "") {
  process.stdout.write(`@@${word} ${argument}\n`);
  const { value } = await answers.next();
  return value;
}
async function computer(word, argument) {
  const reply = await ask(word, argument);
  assert.equal(reply, "ok", `${word} ${argument}`);
}

const phoneAgent =
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) " +
  "Chrome/131.0.0.0 Mobile Safari/537.36";

const context = await chromium.launchPersistentContext(process.env.PEMROK_PROFILE, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  userAgent: phoneAgent,
});
const timeout = 20000;
context.setDefaultTimeout(timeout);
const page = context.pages()[0] ?? (await context.newPage());
const consoleLines = [];
page.on("console", (message) => consoleLines.push(message.text()));
const commands = [];
page.on("request", (request) => {
  if (request.url().endsWith("/v1/commands/activate-app")) {
    commands.push(JSON.parse(request.postData()));
  }
});

const outcome = page.locator("#outcome");
async function tap(name) {
  await page.getByRole("button", { name, exact: true }).tap();
}

// Every control the page shows has a name in the accessibility tree.
async function expectNamedControls(where) {
  const session = await context.newCDPSession(page);
  const { nodes } = await session.send("Accessibility.getFullAXTree");
  const controls = nodes.filter((node) => !node.ignored &&
    ["button", "textbox", "link", "checkbox", "combobox"].includes(node.role?.value));
  for (const node of controls) {
    assert.ok(node.name?.value?.trim(), `${where}: a ${node.role.value} without a name`);
  }
  await session.detach();
  return controls.length;
}

try {
  // Pairing, from the link in the second QR code.
  const link = await ask("scan");
  assert.match(link, /^http:\/\/10\.77\.0\.1:3040\/remote\/#pair=[A-Za-z0-9_-]+$/, link);
  const secret = JSON.parse(Buffer.from(link.split("#pair=")[1], "base64url").toString())
    .bootstrapSecret;
  await page.goto(link);
  const name = page.getByLabel("Name of this phone");
  await name.waitFor();
  // The secret is gone from the address bar and from the history entry at once.
  assert.equal(page.url(), "http://10.77.0.1:3040/remote/");
  assert.equal(await page.evaluate(() => location.hash), "");
  assert.equal(await name.inputValue(), "Pixel 8");
  await page.screenshot({ path: join(screenshots, "pair-390.png") });
  assert.ok(await expectNamedControls("pairing form") >= 2);
  await name.fill("Phone in the browser");
  await page.getByRole("button", { name: "Pair" }).tap();
  await page.getByRole("heading", { name: "Approve on your computer" }).waitFor();
  await computer("expect", "Type approve or deny.");
  await computer("console", "approve");
  await page.getByRole("button", { name: "Zed", exact: true }).waitFor();

  // The credential is kept for this origin, never in the markup or the address.
  const stored = await page.evaluate(() => localStorage.getItem("pemrok.pairing"));
  assert.equal(JSON.parse(stored).credential, secret);
  assert.ok(!(await page.content()).includes(secret));
  assert.ok(!page.url().includes(secret));

  // Launching.
  await tap("Zed");
  await outcome.filter({ hasText: "Zed was launched" }).waitFor();
  await tap("Zed");
  await outcome.filter({ hasText: "Zed is already in front" }).waitFor();
  await tap("Ghostty");
  await outcome.filter({ hasText: "Ghostty is not installed on" }).waitFor();
  await page.locator("#health", { hasText: "Connected" }).waitFor();
  assert.equal(await expectNamedControls("launcher"), 6);
  await page.screenshot({ path: join(screenshots, "launch-390.png") });

  // Narrowest phone, and dark mode.
  await page.setViewportSize({ width: 320, height: 640 });
  await page.screenshot({ path: join(screenshots, "launch-320.png"), fullPage: true });
  const overflow = await page.evaluate(() =>
    document.documentElement.scrollWidth > document.documentElement.clientWidth);
  assert.equal(overflow, false, "the page scrolls sideways at 320 px");
  const smallest = await page.evaluate(() => Math.min(...Array.from(
    document.querySelectorAll("button:not([hidden])"),
    (b) => Math.min(b.getBoundingClientRect().width, b.getBoundingClientRect().height))
    .filter((size) => size > 0)));
  assert.ok(smallest >= 48, `a touch target of ${smallest} px`);
  await page.emulateMedia({ colorScheme: "dark" });
  // The tiles fade into their dark colours; the picture is of where they settle.
  await page.waitForFunction(() => document.getAnimations().length === 0);
  await page.screenshot({ path: join(screenshots, "launch-320-dark.png"), fullPage: true });
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 390, height: 844 });

  // The computer restarts while a tap is on its way: the command is sent again with the same
  // request id once it is back, and Obsidian is launched once.
  await computer("stop");
  const before = commands.length;
  await tap("Obsidian");
  await outcome.filter({ hasText: "Reaching your computer again" }).waitFor();
  await computer("start");
  await outcome.filter({ hasText: "Obsidian was launched" }).waitFor({ timeout: 40000 });
  const sent = commands.slice(before);
  assert.ok(sent.length >= 2, `sent ${sent.length} times`);
  assert.ok(sent.every((command) => command.requestId === sent[0].requestId));
  assert.equal(await ask("windows", "obsidian"), "1");
  assert.equal(await ask("windows", "zed"), "1");

  // Revoked on the computer: the page offers to pair again.
  await computer("console", "phones");
  await computer("expect", "Phone in the browser");
  await computer("console", "revoke 1");
  await computer("expect", "Revoked Phone in the browser.");
  await tap("Zed");
  await page.getByRole("heading", { name: "This phone is not paired any more" }).waitFor();
  await page.getByRole("button", { name: "Pair again" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("pemrok.pairing")), null);
  await page.screenshot({ path: join(screenshots, "not-paired-390.png") });

  // Denied on the computer.
  await page.goto(await ask("scan"));
  await page.getByRole("button", { name: "Pair" }).tap();
  await computer("expect", "Type approve or deny.");
  await computer("console", "deny");
  await page.getByRole("heading", { name: "Pairing was denied" }).waitFor();

  // A code whose session has ended on the computer before the phone used it.
  const stale = await ask("scan");
  await computer("console", "cancel");
  await page.goto(stale);
  await page.getByRole("button", { name: "Pair" }).tap();
  await page.getByRole("heading", { name: "The code has expired" }).waitFor();
  await page.screenshot({ path: join(screenshots, "expired-390.png") });

  // Nothing the page wrote to its console holds the secret.
  assert.ok(consoleLines.every((line) => !line.includes(secret)));
} catch (error) {
  await page.screenshot({ path: join(screenshots, "failure.png") }).catch(() => {});
  console.error(error);
  process.exitCode = 1;
} finally {
  await context.close();
  process.stdout.write("@@done\n");
  // Standard input stays open while the test program waits for the end.
  reader.close();
}

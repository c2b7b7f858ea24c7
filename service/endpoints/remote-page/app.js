// Pemrok in a phone's browser: pairs with the computer that served this page, then launches or
// brings forward its apps. It speaks the same API as any phone, from the page's own origin.
"use strict";

(() => {
  const storageKey = "pemrok.pairing";
  const secretHeader = "@protocol:pairingSecretHeader@";
  // The connection policy every client follows, in milliseconds.
  const healthIntervalMs = 15000;
  const healthTimeoutMs = 3000;
  const commandTimeoutMs = 12000;
  const reconnectDelaysMs = [1000, 2000, 4000, 8000, 15000];
  const maxPhoneNameLength = 80;
  const appNames = {
    ghostty: "Ghostty", cursor: "Cursor", dia: "Dia",
    zed: "Zed", obsidian: "Obsidian", whatsapp: "WhatsApp",
  };

  const $ = (id) => document.getElementById(id);
  const views = ["start", "pair", "waiting", "message", "launch"];

  function show(name) {
    for (const view of views) {
      $("view-" + view).hidden = view !== name;
    }
  }

  function showMessage(heading, text, offerPairing) {
    $("message-heading").textContent = heading;
    $("message-text").textContent = text;
    $("pair-again").hidden = !offerPairing;
    show("message");
  }

  // crypto.randomUUID needs a secure context, which a page on the local network over plain HTTP
  // is not; getRandomValues is available everywhere.
  function newUuid() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)]
      .join("-").toUpperCase();
  }

  function loadPairing() {
    try {
      const saved = JSON.parse(localStorage.getItem(storageKey) || "null");
      if (saved && saved.macId && saved.phoneId && saved.credential) {
        return saved;
      }
    } catch (error) {
      // A damaged entry is treated as no pairing.
    }
    return null;
  }

  function savePairing(pairing) {
    localStorage.setItem(storageKey, JSON.stringify(pairing));
  }

  function forgetPairing() {
    localStorage.removeItem(storageKey);
  }

  // Reads the pairing payload from the fragment and removes it from the address bar and from
  // the history entry at once, so that the secret is not kept where others may see it.
  function takePayloadFromFragment() {
    const hash = location.hash;
    if (!hash) {
      return null;
    }
    history.replaceState(null, "", location.pathname + location.search);
    if (!hash.startsWith("#pair=")) {
      return null;
    }
    try {
      const base64 = hash.slice(6).replace(/-/g, "+").replace(/_/g, "/");
      const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
      const payload = JSON.parse(atob(padded));
      const uuid = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;
      if (payload.version === 1 && uuid.test(payload.macId) && uuid.test(payload.sessionId) &&
          /^[A-Za-z0-9_-]{43}$/.test(payload.bootstrapSecret)) {
        return payload;
      }
    } catch (error) {
      // Falls through to the refusal below.
    }
    return "invalid";
  }

  function phoneKind() {
    const agent = navigator.userAgent;
    if (/iPhone/.test(agent)) return "iPhone";
    if (/iPad/.test(agent)) return "iPad";
    const android = /Android[^;)]*;\s*([^;)]+?)(?:\s+Build\/[^;)]*)?\)/.exec(agent);
    if (android && android[1] && android[1] !== "K") return android[1].trim();
    if (/Android/.test(agent)) return "Android phone";
    return "Phone";
  }

  // A request with a deadline. Resolves with the response, or rejects when the connection
  // fails or the deadline passes before an answer.
  async function request(path, options, timeoutMs) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      return await fetch(path, {
        ...options, signal: controller.signal, cache: "no-store",
        credentials: "omit", referrerPolicy: "no-referrer",
      });
    } finally {
      clearTimeout(timer);
    }
  }

  async function errorCode(response) {
    try {
      const body = await response.json();
      return body && body.error ? body.error.code : null;
    } catch (error) {
      return null;
    }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Pairing.

  async function pair(payload, phoneName) {
    const phoneId = newUuid();
    const headers = { "content-type": "application/json" };
    headers[secretHeader] = payload.bootstrapSecret;
    show("waiting");
    let response;
    try {
      response = await request("@protocol:pairingRequestsPath@", {
        method: "POST", headers,
        body: JSON.stringify({ sessionId: payload.sessionId, phoneId, phoneName }),
      }, commandTimeoutMs);
    } catch (error) {
      showMessage("Your computer does not answer",
        "Check that this phone is on the same network as your computer, then scan the code again.",
        false);
      return;
    }
    if (response.status !== 202) {
      await pairingRefused(response);
      return;
    }
    const accepted = await response.json();
    let pause = retryAfterMs(response, 1000);
    for (;;) {
      await sleep(pause);
      let poll;
      try {
        poll = await request("@protocol:pairingPollPrefix@" + accepted.requestId,
          { headers: { [secretHeader]: payload.bootstrapSecret } }, commandTimeoutMs);
      } catch (error) {
        pause = 1000;
        continue; // the session ends by itself; a lost poll is simply asked again
      }
      if (poll.status === 202) {
        pause = retryAfterMs(poll, 1000);
        continue;
      }
      if (poll.status !== 200) {
        await pairingRefused(poll);
        return;
      }
      const answer = await poll.json();
      if (answer.status === "approved") {
        savePairing({
          macId: answer.macId, phoneId: answer.phoneId, credential: payload.bootstrapSecret,
          macName: "",
        });
        startLauncher();
        return;
      }
      showMessage("Pairing was denied", "Your computer refused to pair with this phone.", true);
      return;
    }
  }

  function retryAfterMs(response, fallback) {
    const seconds = Number(response.headers.get("retry-after"));
    return seconds > 0 ? seconds * 1000 : fallback;
  }

  async function pairingRefused(response) {
    const code = await errorCode(response);
    switch (code) {
      case "PAIRING_EXPIRED":
      case "PAIRING_CLOSED":
        showMessage("The code has expired",
          "Start pairing again on your computer and scan the new code.", true);
        return;
      case "PAIRING_DENIED":
        showMessage("Pairing was denied", "Your computer refused to pair with this phone.", true);
        return;
      case "PAIRING_BUSY":
        showMessage("Another phone is pairing",
          "Finish or cancel that pairing on your computer, then scan a new code.", true);
        return;
      case "RATE_LIMITED":
        showMessage("Too many attempts", "Wait a minute, then scan the code again.", true);
        return;
      default:
        showMessage("Pairing did not work", "Start pairing again on your computer.", true);
    }
  }

  // Launching.

  let pairing = null;
  let healthTimer = null;

  function startLauncher() {
    pairing = loadPairing();
    if (!pairing) {
      show("start");
      return;
    }
    showComputer();
    show("launch");
    checkHealth();
  }

  function showComputer() {
    $("computer").textContent = pairing && pairing.macName ? pairing.macName : "";
  }

  function notPaired() {
    forgetPairing();
    pairing = null;
    stopHealth();
    $("computer").textContent = "";
    $("health").textContent = "";
    showMessage("This phone is not paired any more",
      "Your computer no longer knows this phone. Pair again to keep using it.", true);
  }

  function stopHealth() {
    clearTimeout(healthTimer);
    healthTimer = null;
  }

  function scheduleHealth() {
    stopHealth();
    if (pairing && !document.hidden) {
      healthTimer = setTimeout(checkHealth, healthIntervalMs);
    }
  }

  async function checkHealth() {
    if (!pairing || document.hidden) {
      return;
    }
    const line = $("health");
    try {
      const response = await request("@protocol:healthPath@",
        { headers: { authorization: "Bearer " + pairing.credential } }, healthTimeoutMs);
      if (response.status === 401) {
        notPaired();
        return;
      }
      if (response.ok) {
        const health = await response.json();
        if (pairing && health.macName && health.macName !== pairing.macName) {
          pairing.macName = health.macName;
          savePairing(pairing);
          showComputer();
        }
        line.textContent = "Connected";
        line.classList.remove("bad");
      } else {
        line.textContent = "Your computer is not ready";
        line.classList.add("bad");
      }
    } catch (error) {
      line.textContent = "Your computer does not answer";
      line.classList.add("bad");
    }
    scheduleHealth();
  }

  function computerName() {
    return pairing && pairing.macName ? pairing.macName : "your computer";
  }

  function outcomeText(app, outcome) {
    const name = appNames[app];
    switch (outcome) {
      case "launched": return name + " was launched";
      case "activated": return name + " is in front";
      case "already-frontmost": return name + " is already in front";
      default: return name + " is in front";
    }
  }

  function errorText(app, code) {
    const name = appNames[app];
    switch (code) {
      case "APP_NOT_INSTALLED": return name + " is not installed on " + computerName();
      case "RATE_LIMITED": return "Too many taps. Wait a moment, then try again.";
      case "BUSY": return "Your computer is busy. Try again in a moment.";
      case "ACTIVATION_TIMEOUT": return name + " did not come to the front in time";
      case "ACTIVATION_FAILED": return name + " could not be brought to the front";
      default: return "Something went wrong. Try again.";
    }
  }

  function setOutcome(text, kind) {
    const outcome = $("outcome");
    outcome.textContent = text;
    outcome.classList.toggle("good", kind === "good");
    outcome.classList.toggle("bad", kind === "bad");
  }

  let busy = false;

  async function launch(button) {
    if (busy || !pairing) {
      return;
    }
    busy = true;
    const app = button.dataset.app;
    const requestId = newUuid();
    const body = JSON.stringify({ requestId, appId: app });
    button.setAttribute("aria-busy", "true");
    setOutcome("Opening " + appNames[app] + "\u2026", null);
    try {
      // A connection that fails before an answer is tried again with the same request id, so
      // that the computer runs the command at most once.
      for (let attempt = 0; ; attempt++) {
        let response;
        try {
          response = await request("@protocol:activateAppPath@", {
            method: "POST",
            headers: {
              "content-type": "application/json",
              authorization: "Bearer " + pairing.credential,
            },
            body,
          }, commandTimeoutMs);
        } catch (error) {
          if (attempt >= reconnectDelaysMs.length) {
            setOutcome("Your computer does not answer. Check that it is on and on this network.",
              "bad");
            return;
          }
          setOutcome("Reaching your computer again\u2026", null);
          await sleep(reconnectDelaysMs[attempt]);
          continue;
        }
        if (response.status === 401) {
          notPaired();
          return;
        }
        if (response.ok) {
          const answer = await response.json();
          setOutcome(outcomeText(app, answer.outcome), "good");
        } else {
          setOutcome(errorText(app, await errorCode(response)), "bad");
        }
        return;
      }
    } finally {
      button.removeAttribute("aria-busy");
      busy = false;
    }
  }

  // Start.

  let payloadToPair = null;

  // A link opened while the page is already open only changes the fragment, so the fragment is
  // read at start and whenever it changes.
  function takeFragment() {
    const payload = takePayloadFromFragment();
    if (payload === "invalid") {
      showMessage("This code cannot be read",
        "Start pairing again on your computer and scan the new code.", false);
      return true;
    }
    if (!payload) {
      return false;
    }
    payloadToPair = payload;
    $("phone-name").value = phoneKind().slice(0, maxPhoneNameLength);
    $("pair-button").disabled = false;
    show("pair");
    return true;
  }

  function start() {
    for (const button of document.querySelectorAll(".app")) {
      button.addEventListener("click", () => launch(button));
    }
    $("pair-again").addEventListener("click", () => show("start"));
    $("pair-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const name = $("phone-name").value.trim();
      if (name && payloadToPair) {
        const payload = payloadToPair;
        payloadToPair = null;
        $("pair-button").disabled = true;
        pair(payload, name);
      }
    });
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) {
        stopHealth();
      } else {
        checkHealth();
      }
    });
    window.addEventListener("hashchange", () => {
      if (takeFragment()) {
        stopHealth();
      }
    });
    if (!takeFragment()) {
      startLauncher();
    }
  }

  start();
})();

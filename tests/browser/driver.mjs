// driver.mjs -- drives a headless Chromium (Debian's chromium, found on PATH) for the
// page tests through playwright-core, one JSON command per line on standard input and
// one JSON answer per line on standard output (tests/integration/browser.py speaks
// it). Every page records what a user would not want: console errors, uncaught
// exceptions, dialogs (alert, confirm: a script that should not have run) and
// requests that failed.
//
//   {"id": 1, "cmd": "context", "width": 1280, "height": 800}   -> {"id": 1, "ok": true, "result": "c1"}
//
// Commands: context, page, goto, fill, select, check, click, press, keys, text,
// count, attr, url, html, focused, viewport, screenshot, cookies, events, download,
// evaluate, close, quit. See browser.py for their arguments.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import readline from "node:readline";
import path from "node:path";
import fs from "node:fs";

function findChromium() {
  if (process.env.TAVELIN_CHROMIUM) return process.env.TAVELIN_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error("chromium is not on PATH (scripts/install-deps.sh installs it)");
}

const args = ["--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check"];
// Chromium's sandbox refuses to start as root; as any other user it stays on.
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
const contexts = new Map();
const pages = new Map();
let next = 1;

function record(page) {
  const state = { console: [], pageErrors: [], dialogs: [], failed: [] };
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning")
      state.console.push({ type: m.type(), text: m.text(), url: page.url() });
  });
  page.on("pageerror", (e) => state.pageErrors.push(String(e)));
  page.on("dialog", async (d) => {
    state.dialogs.push({ type: d.type(), message: d.message() });
    await d.dismiss().catch(() => {});
  });
  page.on("requestfailed", (r) => state.failed.push({ url: r.url(), error: r.failure()?.errorText }));
  page.on("response", (r) => {
    if (r.status() >= 400) state.failed.push({ url: r.url(), status: r.status() });
  });
  return state;
}

function pageOf(c) {
  const p = pages.get(c.page);
  if (!p) throw new Error(`no page ${c.page}`);
  return p;
}

async function navigating(page, action, wait) {
  if (!wait) return action();
  const [response] = await Promise.all([page.waitForNavigation({ timeout: 20000 }), action()]);
  return response;
}

const commands = {
  async context(c) {
    const ctx = await browser.newContext({
      viewport: { width: c.width || 1280, height: c.height || 800 },
      deviceScaleFactor: c.scale || 1,
      isMobile: !!c.mobile,
      hasTouch: !!c.mobile,
      locale: c.locale || "en-US",
      acceptDownloads: true,
    });
    const id = `c${next++}`;
    contexts.set(id, ctx);
    return id;
  },
  async page(c) {
    const ctx = contexts.get(c.context);
    const page = await ctx.newPage();
    page.setDefaultTimeout(20000);
    const id = `p${next++}`;
    pages.set(id, { page, state: record(page) });
    return id;
  },
  async goto(c) {
    const { page } = pageOf(c);
    const r = await page.goto(c.url, { waitUntil: "load" });
    return { status: r ? r.status() : null, url: page.url() };
  },
  async fill(c) {
    await pageOf(c).page.fill(c.selector, c.value);
    return true;
  },
  async select(c) {
    await pageOf(c).page.selectOption(c.selector, c.value);
    return true;
  },
  async check(c) {
    await pageOf(c).page.setChecked(c.selector, c.checked !== false);
    return true;
  },
  async click(c) {
    const { page } = pageOf(c);
    const r = await navigating(page, () => page.click(c.selector), c.nav);
    return { status: r ? r.status() : null, url: page.url() };
  },
  async press(c) {
    const { page } = pageOf(c);
    const r = await navigating(page, () => page.press(c.selector, c.key), c.nav);
    return { status: r ? r.status() : null, url: page.url() };
  },
  async keys(c) {
    const { page } = pageOf(c);
    for (const k of c.keys) await page.keyboard.press(k);
    return true;
  },
  async focused(c) {
    return pageOf(c).page.evaluate(() => {
      const e = document.activeElement;
      if (!e) return null;
      const style = getComputedStyle(e);
      return {
        tag: e.tagName.toLowerCase(), id: e.id || null, name: e.getAttribute("name"),
        text: (e.textContent || "").trim().slice(0, 80),
        outline: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0,
      };
    });
  },
  async text(c) {
    return pageOf(c).page.locator(c.selector).allInnerTexts();
  },
  async count(c) {
    return pageOf(c).page.locator(c.selector).count();
  },
  async attr(c) {
    return pageOf(c).page.getAttribute(c.selector, c.name);
  },
  async url(c) {
    return pageOf(c).page.url();
  },
  async html(c) {
    return pageOf(c).page.content();
  },
  async viewport(c) {
    await pageOf(c).page.setViewportSize({ width: c.width, height: c.height });
    return true;
  },
  async screenshot(c) {
    fs.mkdirSync(path.dirname(c.path), { recursive: true });
    await pageOf(c).page.screenshot({ path: c.path, fullPage: c.fullPage !== false });
    return c.path;
  },
  async cookies(c) {
    return contexts.get(c.context).cookies();
  },
  async events(c) {
    // What was recorded since the last call; the lists start empty again.
    const state = pageOf(c).state;
    const out = {};
    for (const key of Object.keys(state)) out[key] = state[key].splice(0);
    return out;
  },
  async download(c) {
    const { page } = pageOf(c);
    const [d] = await Promise.all([page.waitForEvent("download"), page.click(c.selector)]);
    const target = path.join(c.dir, d.suggestedFilename());
    await d.saveAs(target);
    return { filename: d.suggestedFilename(), path: target };
  },
  async evaluate(c) {
    return pageOf(c).page.evaluate(c.expression);
  },
  async close(c) {
    const ctx = contexts.get(c.context);
    for (const [id, p] of pages) if (p.page.context() === ctx) pages.delete(id);
    contexts.delete(c.context);
    await ctx.close();
    return true;
  },
  async quit() {
    await browser.close();
    return true;
  },
};

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    process.stdout.write(JSON.stringify({ id: null, ok: false, error: String(e) }) + "\n");
    continue;
  }
  try {
    const fn = commands[c.cmd];
    if (!fn) throw new Error(`unknown command ${c.cmd}`);
    const result = await fn(c);
    process.stdout.write(JSON.stringify({ id: c.id, ok: true, result }) + "\n");
    if (c.cmd === "quit") break;
  } catch (e) {
    process.stdout.write(JSON.stringify({ id: c.id, ok: false, error: String(e && e.message || e) }) + "\n");
  }
}
await browser.close().catch(() => {});
process.exit(0);

// Firefox for tests/web/browsers.py, driven over WebDriver BiDi by
// puppeteer-core (web/package.json's, installed by npm ci; it downloads no
// browser): one command a line on standard input, one answer a line on
// standard output, both JSON.
//
//   {op: "open", url}                   -> {}
//   {op: "choose", id, paths}           -> {}   files given to the file input `id`
//   {op: "click", id}                   -> {}
//   {op: "run", body, args}             -> {value} | {error}   an async function's body
//
//   node bidi_browser.js FIREFOX        (it answers {ready: version} once started)
"use strict";

const path = require("path");
const readline = require("readline");
const puppeteer = require(path.join(__dirname, "..", "..", "web", "node_modules", "puppeteer-core"));

const say = (answer) => process.stdout.write(JSON.stringify(answer) + "\n");

(async () => {
  const browser = await puppeteer.launch({
    browser: "firefox", protocol: "webDriverBiDi", executablePath: process.argv[2], headless: true,
  });
  const page = await browser.newPage();
  say({ ready: await browser.version() });
  const ops = {
    open: async ({ url }) => { await page.goto(url); },
    choose: async ({ id, paths }) => { await (await page.$("#" + id)).uploadFile(...paths); },
    click: async ({ id }) => { await page.click("#" + id); },
    run: async ({ body, args }) => ({
      value: await page.evaluate("(async (...args) => {" + body + "\n})(..." + JSON.stringify(args) + ")"),
    }),
  };
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const command = JSON.parse(line);
    try {
      say((await ops[command.op](command)) || {});
    } catch (e) {
      say({ error: String(e && e.message ? e.message : e) });
    }
  }
  await browser.close();
})().catch((e) => {
  process.stderr.write("Firefox could not be started: " + (e && e.message ? e.message : e) + "\n");
  process.exit(3);
});

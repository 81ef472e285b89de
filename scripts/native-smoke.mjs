#!/usr/bin/env node
// The offline smoke runner of the Native Preview: makes a disposable data
// folder that the preview accepts as smoke storage, starts a tray on a
// virtual X display, runs the preview once with "--smoke" and once with
// "--smoke --autostart", and checks that each run ends with exit code 0 and
// the line "Native Preview: offline window close/reopen/quit smoke passed.".
// The preview's own smoke driver closes, reopens and quits the window.
//
//   node scripts/native-smoke.mjs [--program <path to walkora-preview>]
//
// Without --program the preview of the test build is used. Exit code 0 when
// both runs pass, 1 otherwise (with the reason on standard error).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const MARKER_NAME = ".walkora-native-smoke";
const MARKER_TEXT = "offline-fixture-v1";
const FOLDER_PREFIX = "walkora-native-preview-smoke-";
const PASSED_LINE = "Native Preview: offline window close/reopen/quit smoke passed.";
// The preview's driver needs three 2-second steps; a run that takes this
// long is stuck.
const RUN_TIMEOUT_MS = 60_000;
// How long Xvfb and trayer may take to come up; only a failure waits this
// long, and a loaded machine can take many seconds.
const TRAY_TIMEOUT_MS = 60_000;

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function fail(message) {
  process.stderr.write(`native-smoke: ${message}\n`);
  process.exitCode = 1;
}

function parseArguments(argv) {
  let program = path.join(root, "build", "test", "native-app", "walkora-preview");
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--program" && i + 1 < argv.length) {
      program = path.resolve(argv[++i]);
    } else {
      throw new Error(`unknown argument ${JSON.stringify(argv[i])}`);
    }
  }
  return { program };
}

// The temporary folder the preview itself calls canonical: $TMPDIR when set
// and not empty, else /tmp, with every link resolved.
function canonicalTemp() {
  const named = process.env.TMPDIR ? process.env.TMPDIR : "/tmp";
  return fs.realpathSync(named);
}

// A fresh folder directly inside the canonical temporary folder, holding
// the marker with exactly its 18 bytes and no line break.
export function makeSmokeFolder(temp = canonicalTemp()) {
  const folder = fs.mkdtempSync(path.join(temp, FOLDER_PREFIX));
  fs.chmodSync(folder, 0o700);
  const marker = Buffer.from(MARKER_TEXT, "utf8");
  if (marker.length !== 18) throw new Error("the smoke marker must be 18 bytes");
  // "wx": created here, never an existing file or a link planted by someone.
  fs.writeFileSync(path.join(folder, MARKER_NAME), marker, { flag: "wx", mode: 0o600 });
  return folder;
}

function removeSmokeFolder(folder) {
  if (path.basename(folder).startsWith(FOLDER_PREFIX))
    fs.rmSync(folder, { recursive: true, force: true });
}

// Starts Xvfb on a free display number, which it reports on file
// descriptor 3. Without -noreset the server resets each time its last
// client leaves and refuses the clients that connect meanwhile: a look at
// the display that ends while trayer is still connecting would make trayer
// end with "cannot open display".
function startXvfb() {
  return new Promise((resolve, reject) => {
    const server = spawn(
      "Xvfb",
      ["-displayfd", "3", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"] },
    );
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), TRAY_TIMEOUT_MS);
    server.on("error", (error) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb could not start: ${error.message}`));
    });
    server.stdio[3].on("data", (chunk) => {
      text += chunk.toString();
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve({ process: server, display: `:${text.trim()}` });
      }
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function startTray(env) {
  const tray = spawn(
    "trayer",
    ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"],
    { env, stdio: ["ignore", "ignore", "ignore"] },
  );
  let failed = null;
  tray.on("error", (error) => {
    failed = error;
  });
  const deadline = Date.now() + TRAY_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (failed) throw new Error(`trayer could not start: ${failed.message}`);
    if (tray.exitCode !== null) throw new Error(`trayer ended with code ${tray.exitCode}`);
    const tree = spawnSync("xwininfo", ["-root", "-tree", "-display", env.DISPLAY], { env });
    if (tree.status === 0 && /"panel"/.test(tree.stdout.toString())) {
      // The window exists; its selection follows at once.
      await sleep(300);
      return tray;
    }
    await sleep(100);
  }
  throw new Error("trayer did not show its panel");
}

// One run of the preview in its own smoke folder: its exit code and output.
function runPreview(program, args, env) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => (out += chunk.toString()));
    child.stderr.on("data", (chunk) => (err += chunk.toString()));
    const timer = setTimeout(() => child.kill("SIGKILL"), RUN_TIMEOUT_MS);
    child.on("error", (error) => {
      clearTimeout(timer);
      resolve({ code: null, signal: null, out, err: err + error.message + "\n" });
    });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out, err });
    });
  });
}

// The verdict of one run: nothing when it passed, else the reason.
export function judgeRun(result) {
  if (result.code !== 0) {
    const how = result.signal ? `signal ${result.signal}` : `exit code ${result.code}`;
    return `ended with ${how}`;
  }
  const lines = result.out.split("\n").map((line) => line.replace(/\r$/, ""));
  if (!lines.includes(PASSED_LINE)) return `did not print "${PASSED_LINE}"`;
  return null;
}

// The environment of the preview: the virtual display, no session bus (so
// the tray is trayer's, not the user's), and every XDG folder inside the
// smoke folder so that nothing of the user's is touched.
function previewEnvironment(display, folder) {
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  delete env.WALKORA_NATIVE_DEV_CONTROL;
  delete env.WALKORA_NATIVE_DEV_DIRECTORY;
  delete env.WALKORA_WOW_STEP_BRIDGE_DIR;
  env.DISPLAY = display;
  env.QT_QPA_PLATFORM = "xcb";
  env.WALKORA_NATIVE_SMOKE_DIRECTORY = folder;
  for (const [name, sub] of [
    ["XDG_CONFIG_HOME", "config"],
    ["XDG_CACHE_HOME", "cache"],
    ["XDG_DATA_HOME", "data"],
    ["XDG_STATE_HOME", "state"],
  ]) {
    const place = path.join(folder, "xdg", sub);
    fs.mkdirSync(place, { recursive: true, mode: 0o700 });
    env[name] = place;
  }
  return env;
}

async function main() {
  const { program } = parseArguments(process.argv.slice(2));
  if (!fs.existsSync(program)) {
    fail(`no preview program at ${program}; build it first (cmake --build --preset test)`);
    return;
  }
  let xvfb = null;
  let tray = null;
  const folders = [];
  try {
    xvfb = await startXvfb();
    const trayEnv = { ...process.env, DISPLAY: xvfb.display };
    delete trayEnv.DBUS_SESSION_BUS_ADDRESS;
    tray = await startTray(trayEnv);
    for (const args of [["--smoke"], ["--smoke", "--autostart"]]) {
      const folder = makeSmokeFolder();
      folders.push(folder);
      const result = await runPreview(program, args, previewEnvironment(xvfb.display, folder));
      const reason = judgeRun(result);
      const name = args.join(" ");
      if (reason) {
        fail(`the preview with ${name} ${reason}`);
        process.stderr.write(result.out + result.err);
        return;
      }
      process.stdout.write(`native-smoke: ${name} passed\n`);
    }
  } catch (error) {
    fail(error.message);
  } finally {
    if (tray && tray.exitCode === null) tray.kill("SIGTERM");
    if (xvfb && xvfb.process.exitCode === null) xvfb.process.kill("SIGTERM");
    for (const folder of folders) removeSmokeFolder(folder);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}

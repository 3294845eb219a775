// Drives the shell through the real shim. The scenario comes from the test
// program; results go back through commands, one line each on its output.
import {
  CLOSE_REQUESTED,
  destroy,
  invokeInPieces,
  invokeNamed as invoke,
  isDesktop,
  listen,
  pageExtension,
} from "../../page/shim";
import type { PageCommand } from "../../page/page-commands";

type Check = [string, () => Promise<void>];

function log(text: string, ok = true): void {
  const line = document.createElement("div");
  line.textContent = text;
  line.className = ok ? "ok" : "bad";
  document.getElementById("log")?.append(line);
}

async function report(name: string, ok: boolean, detail = ""): Promise<void> {
  log(`${ok ? "ok" : "FAIL"} ${name} ${detail}`, ok);
  await invoke("test_report", { name, ok, detail });
}

// JSON text with object keys in order, so that key order never matters.
function canonical(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) =>
    v && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(
          Object.entries(v as Record<string, unknown>).sort(([a], [b]) =>
            a < b ? -1 : 1,
          ),
        )
      : v,
  );
}

/** A check that found the program doing the wrong thing; its message is the finding. */
class CheckFailed extends Error {}

function expectEqual(actual: unknown, expected: unknown, what: string): void {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new CheckFailed(`${what}: got ${a}, expected ${e}`);
}

// The failure's text: a ShellError's message, or what was thrown.
async function rejection(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (error) {
    return error instanceof Error ? error.message : error;
  }
  throw new CheckFailed("the call did not fail");
}

function pattern(size: number, seed: number): Uint8Array {
  const out = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i += 4) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x & 255;
    out[i + 1] = (x >>> 8) & 255;
    out[i + 2] = (x >>> 16) & 255;
    out[i + 3] = x >>> 24;
  }
  return out;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.byteLength !== b.byteLength) return false;
  for (let i = 0; i < a.byteLength; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The test_sum command's digest of the bytes.
function digestOf(bytes: Uint8Array): number {
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum = (sum * 31 + bytes[i]) >>> 0;
  return sum;
}

function uploadId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) =>
    b.toString(16).padStart(2, "0"),
  ).join("");
}

// test_sum's answer for the upload `id`: its digest, or the failure text.
async function uploadedDigest(id: string): Promise<unknown> {
  const answer = await fetch("/__cmd/test_sum", {
    method: "POST",
    headers: {
      "content-type": "application/octet-stream",
      "x-ovra-upload": id,
      "x-ovra-path": base64("/u"),
    },
    body: new Uint8Array(0),
  });
  return answer.ok ? answer.json() : answer.text();
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// What a request made from another origin gets: this page in a sandboxed frame
// (an opaque origin) makes it and posts the outcome back.
async function fromFrame(target: string): Promise<string> {
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.src = `/index.html?frame#${encodeURIComponent(target)}`;
  const answer = new Promise<string>((resolve) =>
    addEventListener("message", (e) => resolve(String(e.data)), { once: true }),
  );
  document.body.append(frame);
  const text = await Promise.race([
    answer,
    sleep(5000).then(() => "no answer from the frame"),
  ]);
  frame.remove();
  return text;
}

function frameMain(): void {
  const target = decodeURIComponent(location.hash.slice(1));
  const init: RequestInit = target.includes("/__cmd/")
    ? {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: "{}",
      }
    : {};
  fetch(target, init)
    .then(
      (r) => r.text().then((t) => `answered ${r.status}: ${t}`),
      () => "refused",
    )
    .then((text) => parent.postMessage(text, "*"));
}

async function untilDialog(): Promise<Record<string, unknown>> {
  for (let i = 0; i < 200; i++) {
    const probe = await invoke<Record<string, unknown> | null>(
      "test_dialog_probe",
    );
    if (probe) return probe;
    await sleep(25);
  }
  throw new CheckFailed("no dialog appeared");
}

async function answerDialog(
  paths: string[] | null,
  name?: string,
): Promise<Record<string, unknown>> {
  const probe = await untilDialog();
  if (paths === null) {
    await invoke("test_dialog_respond", { accept: false });
    return probe;
  }
  await invoke("test_dialog_select", { paths, name: name ?? null });
  for (let i = 0; i < 200; i++) {
    if (
      await invoke<boolean>("test_dialog_ready", { paths, name: name ?? null })
    )
      break;
    await sleep(25);
  }
  await invoke("test_dialog_respond", { accept: true });
  return probe;
}

const utf8 = (text: string) => new TextEncoder().encode(text);
const base64 = (text: string) => btoa(String.fromCharCode(...utf8(text)));

const commandChecks: Check[] = [
  ["desktop", async () => expectEqual(isDesktop(), true, "isDesktop")],
  [
    "json echo",
    async () => {
      const args = {
        text: "Grüße ✓",
        n: 7,
        list: [1, null, true],
        nested: { a: "b" },
      };
      expectEqual(await invoke("test_echo", args), args, "echo");
    },
  ],
  [
    "no arguments",
    async () => expectEqual(await invoke("test_echo"), {}, "echo"),
  ],
  [
    "raw echo with header",
    async () => {
      const bytes = pattern(100_000, 3);
      const back = new Uint8Array(
        await invoke<ArrayBuffer>("test_echo_raw", bytes, {
          headers: { "x-ovra-tag": "abc" },
        }),
      );
      if (!sameBytes(back.subarray(4), bytes))
        throw new CheckFailed("raw bytes changed");
      expectEqual(
        new TextDecoder().decode(back.subarray(0, 3)),
        "abc",
        "header",
      );
    },
  ],
  [
    "raw empty body",
    async () => {
      const back = new Uint8Array(
        await invoke<ArrayBuffer>("test_echo_raw", new Uint8Array(0), {
          headers: { "X-Ovra-Tag": "xyz" },
        }),
      );
      expectEqual(new TextDecoder().decode(back), "xyz\n", "header only");
    },
  ],
  [
    "json call to raw command",
    async () =>
      expectEqual(
        await rejection(invoke("test_echo_raw", { a: 1 })),
        "The body is missing.",
        "text",
      ),
  ],
  [
    "handler failure text",
    async () =>
      expectEqual(
        await rejection(invoke("test_fail", { text: "It broke (os error 2)" })),
        "It broke (os error 2)",
        "text",
      ),
  ],
  [
    "blocking pool",
    async () => {
      const replies = await Promise.all(
        [1, 2, 3, 4].map((i) =>
          invoke<{ main: boolean; start: number; end: number }>("test_slow", {
            ms: 300,
            i,
          }),
        ),
      );
      replies.forEach((r) =>
        expectEqual(r.main, false, "ran on the main thread"),
      );
      // All four asleep at one moment: they ran side by side, however slowly
      // the page sent them.
      const lastStart = Math.max(...replies.map((r) => r.start));
      const firstEnd = Math.min(...replies.map((r) => r.end));
      if (lastStart >= firstEnd)
        throw new CheckFailed(
          `four 300 ms calls were not side by side: the last started ${Math.round(lastStart - firstEnd)} ms after the first ended`,
        );
      expectEqual(
        (await invoke<{ main: boolean }>("test_where")).main,
        true,
        "synchronous command off the main thread",
      );
    },
  ],
  [
    "missing and mistyped arguments",
    async () => {
      const cases: [Record<string, unknown>, string][] = [
        [
          {},
          "invalid args `text` for command `test_args`: command test_args missing required key text",
        ],
        [
          { text: 5, flag: true, id: 1 },
          "invalid args `text` for command `test_args`: invalid type: integer `5`, expected a string",
        ],
        [
          { text: "a", flag: "yes", id: 1 },
          'invalid args `flag` for command `test_args`: invalid type: string "yes", expected a boolean',
        ],
        [
          { text: "a", flag: true, id: -1 },
          "invalid args `id` for command `test_args`: invalid value: integer `-1`, expected u64",
        ],
        [
          { text: "a", flag: true, id: 1.5 },
          "invalid args `id` for command `test_args`: invalid type: floating point `1.5`, expected u64",
        ],
        [
          { text: "a", flag: true },
          "invalid args `id` for command `test_args`: command test_args missing required key id",
        ],
        [
          { text: null, flag: true, id: 1 },
          "invalid args `text` for command `test_args`: invalid type: null, expected a string",
        ],
      ];
      for (const [args, text] of cases)
        expectEqual(
          await rejection(invoke("test_args", args)),
          text,
          JSON.stringify(args),
        );
      expectEqual(
        await invoke("test_args", {
          text: "a",
          flag: false,
          id: 9007199254740991,
        }),
        { flag: false, id: 9007199254740991, text: "a" },
        "good arguments",
      );
    },
  ],
  [
    "unknown command",
    async () => {
      expectEqual(
        await rejection(invoke("no_such_command")),
        "Command no_such_command not found",
        "text",
      );
      expectEqual(
        await rejection(invoke("TEST_ECHO")),
        "Command TEST_ECHO not found",
        "other letter case",
      );
    },
  ],
  [
    "access list",
    async () => {
      for (const name of [
        "shell.dialog.open",
        "shell.dialog.save",
        "shell.window.set_title",
        "shell.fs.read_file",
        "shell.shell.execute",
      ]) {
        expectEqual(
          await rejection(invoke(name, {})),
          `Command ${name} not allowed by ACL`,
          name,
        );
      }
      expectEqual(
        await rejection(invoke("shell.window.title", { label: "other" })),
        "Command shell.window.title not allowed by ACL",
        "other window",
      );
      expectEqual(await invoke("test_window_title"), "Ovra Sound", "title");
      expectEqual(
        await rejection(invoke("shell.menu.new", {})),
        "Command shell.menu.new not allowed by ACL",
        "not served to the page",
      );
    },
  ],
  [
    "window size",
    async () => {
      const size = await invoke<{ width: number; height: number }>(
        "test_window_size",
      );
      expectEqual(size, { height: 860, width: 1400 }, "size");
    },
  ],
  [
    "events",
    async () => {
      const seen: unknown[] = [];
      const unlisten = await listen<unknown>("test-event", (e) =>
        seen.push(e.payload),
      );
      await invoke("test_emit", {
        event: "test-event",
        payload: { n: 1, s: "é" },
      });
      await invoke("test_emit", { event: "other-event", payload: 2 });
      for (let i = 0; i < 50 && seen.length < 1; i++) await sleep(10);
      expectEqual(seen, [{ n: 1, s: "é" }], "received");
      unlisten();
      unlisten();
      await invoke("test_emit", { event: "test-event", payload: 3 });
      await sleep(100);
      expectEqual(seen.length, 1, "after unlisten");
      expectEqual(
        await invoke("test_listeners", { event: "test-event" }),
        false,
        "native count",
      );
    },
  ],
  [
    "large reply",
    async () => {
      const size = 40 * 1024 * 1024 + 5;
      const got = new Uint8Array(
        await invoke<ArrayBuffer>("test_bytes", { size, seed: 9 }),
      );
      if (!sameBytes(got, pattern(size, 9)))
        throw new CheckFailed("bytes differ");
      for (let i = 0; i < 50 && (await invoke<number>("test_blobs")) !== 0; i++)
        await sleep(20);
      expectEqual(await invoke("test_blobs"), 0, "slices left behind");
    },
  ],
  [
    "large body in slices",
    async () => {
      const bytes = pattern(40 * 1024 * 1024 + 7, 11);
      const sum = digestOf(bytes);
      // A whole array, and a body made a stretch at a time as it is sent.
      const made = {
        byteLength: bytes.byteLength,
        copyTo: (out: Uint8Array, offset: number) =>
          out.set(bytes.subarray(offset, offset + out.byteLength)),
      };
      for (const [name, body] of [
        ["array", bytes],
        ["made", made],
      ] as const) {
        const digest = await invoke<{ size: number; sum: number }>(
          "test_sum",
          body,
          { headers: { "x-ovra-path": base64("/tmp/Música.wav") } },
        );
        expectEqual(
          digest,
          { path: "/tmp/Música.wav", size: bytes.length, sum },
          `digest of the ${name} body`,
        );
      }
    },
  ],
  [
    "transfers through the page's extension",
    async () => {
      const extension = pageExtension();
      if (!extension) throw new CheckFailed("our page has no extension");
      // The token of test_bytes's reply, handed to the extension.
      const heldReply = async (seed: number): Promise<string> => {
        const answer = await fetch("/__cmd/test_bytes", {
          method: "POST",
          headers: {
            "content-type": "application/json",
            "x-ovra-via": "extension",
          },
          body: JSON.stringify({ size: 300_001, seed }),
        });
        const token = answer.headers.get("x-ovra-ext");
        if (token === null)
          throw new CheckFailed("the reply did not go to the extension");
        return token;
      };
      // A reply handed to the extension is taken once, by its token only.
      const token = await heldReply(2);
      expectEqual(extension.take("0".repeat(32)), null, "unknown token");
      const taken = extension.take(token);
      if (taken === null || !sameBytes(taken, pattern(300_001, 2)))
        throw new CheckFailed("taken bytes differ");
      expectEqual(extension.take(token), null, "second use of a token");
      // Or read piece by piece into the page's own buffers, then released.
      const piecesOf = await heldReply(5);
      const whole = pattern(300_001, 5);
      const buffer = new Uint8Array(65_536);
      for (let at = 0; at < whole.length; at += buffer.length) {
        const piece = buffer.subarray(
          0,
          Math.min(buffer.length, whole.length - at),
        );
        expectEqual(extension.read(piecesOf, at, piece), true, `read at ${at}`);
        if (!sameBytes(piece, whole.subarray(at, at + piece.length)))
          throw new CheckFailed(`the piece at ${at} differs`);
      }
      // Into a view inside its buffer, and a read of nothing at the very end.
      const view = new Uint8Array(20).subarray(3, 10);
      expectEqual(
        extension.read(piecesOf, 299_990, view),
        true,
        "read into a view",
      );
      if (!sameBytes(view, whole.subarray(299_990, 299_997)))
        throw new CheckFailed("the view's bytes differ");
      expectEqual(
        extension.read(piecesOf, 300_001, new Uint8Array(0)),
        true,
        "empty read at the end",
      );
      const refusals: [number, Uint8Array | number][] = [
        [300_000, new Uint8Array(2)],
        [300_002, new Uint8Array(0)],
        [-1, new Uint8Array(1)],
        [0.5, new Uint8Array(1)],
        [Number.NaN, new Uint8Array(1)],
        [2 ** 64, new Uint8Array(1)],
        [0, 7],
      ];
      for (const [offset, target] of refusals) {
        const text = await rejection(
          (async () =>
            extension.read(piecesOf, offset, target as Uint8Array))(),
        );
        expectEqual(
          text instanceof Error ? text.message : text,
          typeof target === "number"
            ? "read(token, offset, target) takes a string, a number and a typed array."
            : "The read is outside the reply.",
          `read at ${offset}`,
        );
      }
      expectEqual(
        extension.read("0".repeat(32), 0, new Uint8Array(1)),
        false,
        "unknown token read",
      );
      extension.release(piecesOf);
      expectEqual(
        extension.read(piecesOf, 0, new Uint8Array(1)),
        false,
        "read after release",
      );
      expectEqual(extension.take(piecesOf), null, "take after release");
      for (const size of [256 * 1024, 48 * 1024 * 1024 + 1]) {
        const got = new Uint8Array(
          await invoke<ArrayBuffer>("test_bytes", { size, seed: 3 }),
        );
        if (!sameBytes(got, pattern(size, 3)))
          throw new CheckFailed(`reply of ${size} bytes differs`);
      }
      // Uploads, each then taken by a command; a view starts inside its buffer.
      const send = (id: string, bytes: Uint8Array) => {
        extension.beginUpload(id, bytes.byteLength);
        extension.writeUpload(id, 0, bytes);
        return new Promise<string>((resolve) =>
          extension.finishUpload(id, resolve),
        );
      };
      const ids: string[] = [];
      const cases: [string, Uint8Array][] = [
        ["empty", new Uint8Array(0)],
        ["a view", pattern(1000, 4).subarray(7, 900)],
        ["large", pattern(48 * 1024 * 1024 + 1, 4)],
      ];
      for (const [name, bytes] of cases) {
        const id = uploadId();
        ids.push(id);
        expectEqual(await send(id, bytes), "", `upload ${name}`);
        expectEqual(
          await uploadedDigest(id),
          { path: "/u", size: bytes.length, sum: digestOf(bytes) },
          `digest ${name}`,
        );
      }
      expectEqual(
        await uploadedDigest(ids[0]),
        "The upload is no longer there.",
        "an upload used twice",
      );
      expectEqual(await invoke("test_blobs"), 0, "transfers left behind");
    },
  ],
  [
    "uploads through the page's extension piece by piece",
    async () => {
      const extension = pageExtension();
      if (!extension) throw new CheckFailed("our page has no extension");
      const finish = (id: string) =>
        new Promise<string>((resolve) => extension.finishUpload(id, resolve));
      // The refusal a call throws, or "" when it takes the call.
      const refusal = (call: () => void) => {
        try {
          call();
          return "";
        } catch (error) {
          return error instanceof Error ? error.message : String(error);
        }
      };

      // One buffer reused for every piece: each is copied before the call returns.
      const whole = pattern(48 * 1024 * 1024 + 3, 8);
      const piece = new Uint8Array(4 * 1024 * 1024);
      const id = uploadId();
      extension.beginUpload(id, whole.byteLength);
      for (let at = 0; at < whole.byteLength; at += piece.byteLength) {
        const part = piece.subarray(
          0,
          Math.min(piece.byteLength, whole.byteLength - at),
        );
        part.set(whole.subarray(at, at + part.byteLength));
        extension.writeUpload(id, at, part);
        part.fill(0);
      }
      expectEqual(await finish(id), "", "finishing the upload");
      let sum = 0;
      for (let i = 0; i < whole.length; i++) sum = (sum * 31 + whole[i]) >>> 0;
      expectEqual(
        await uploadedDigest(id),
        { path: "/u", size: whole.length, sum },
        "the pieced upload",
      );
      expectEqual(
        refusal(() => extension.finishUpload(id, () => undefined)),
        "The upload is not there.",
        "a second finish",
      );
      const empty = uploadId();
      extension.beginUpload(empty, 0);
      expectEqual(await finish(empty), "", "finishing an empty upload");
      expectEqual(
        await uploadedDigest(empty),
        { path: "/u", size: 0, sum: 0 },
        "the empty upload",
      );

      // Each refusal drops the upload: nothing of it is held or reaches the program.
      const ten = pattern(10, 1);
      const refused: [string, (id: string) => void, string][] = [
        [
          "a piece beyond the total",
          (id) => extension.writeUpload(id, 4, ten),
          "The piece lies outside the upload.",
        ],
        [
          "a piece at an offset beyond the total",
          (id) => extension.writeUpload(id, 11, new Uint8Array(0)),
          "The piece lies outside the upload.",
        ],
        [
          "a piece out of order",
          (id) => extension.writeUpload(id, 5, ten.subarray(0, 5)),
          "The piece is out of order.",
        ],
        [
          "a short upload",
          (id) => {
            extension.writeUpload(id, 0, ten.subarray(0, 6));
            extension.finishUpload(id, () => undefined);
          },
          "The upload is incomplete: 6 of 10 bytes.",
        ],
        [
          "not bytes",
          (id) =>
            extension.writeUpload(id, 0, "0123456789" as unknown as Uint8Array),
          "writeUpload(id, offset, bytes) takes a typed array.",
        ],
      ];
      for (const [name, call, text] of refused) {
        const id = uploadId();
        extension.beginUpload(id, 10);
        expectEqual(
          refusal(() => call(id)),
          text,
          name,
        );
        expectEqual(
          refusal(() => extension.writeUpload(id, 0, ten)),
          "The upload is not there.",
          `${name}: then held`,
        );
        expectEqual(
          await uploadedDigest(id),
          "The upload is no longer there.",
          `${name}: then taken`,
        );
      }
      const twice = uploadId();
      extension.beginUpload(twice, 1);
      const begun: [string, () => void, string][] = [
        [
          "an id in use",
          () => extension.beginUpload(twice, 1),
          "The upload is already begun.",
        ],
        [
          "a short id",
          () => extension.beginUpload("abc", 1),
          "beginUpload(id, total) takes an id of 16 to 64 characters and a byte count.",
        ],
        [
          "a fractional total",
          () => extension.beginUpload(uploadId(), 1.5),
          "beginUpload(id, total) takes an id of 16 to 64 characters and a byte count.",
        ],
        [
          "more than the program takes",
          () => extension.beginUpload(uploadId(), 5 * 1024 ** 3),
          "The upload is too large.",
        ],
        [
          "an unknown id",
          () => extension.writeUpload(uploadId(), 0, ten),
          "The upload is not there.",
        ],
      ];
      for (const [name, call, text] of begun)
        expectEqual(refusal(call), text, name);
      extension.writeUpload(twice, 0, ten.subarray(0, 1));
      expectEqual(await finish(twice), "", "the first upload of that id");
      expectEqual(
        await uploadedDigest(twice),
        { path: "/u", size: 1, sum: ten[0] },
        "the first upload's byte",
      );
      expectEqual(await invoke("test_blobs"), 0, "transfers left behind");
    },
  ],
  [
    "other origins refused",
    async () => {
      const text = await fromFrame("/__cmd/test_mark");
      expectEqual(
        await invoke("test_marks"),
        0,
        `a sandboxed frame ran a command (${text})`,
      );
      expectEqual(text, "refused", "the frame's answer");
    },
  ],
  [
    "navigation and new windows refused",
    async () => {
      const opened = window.open("ovra://localhost/index.html", "_blank");
      expectEqual(opened, null, "window.open");
      const link = document.createElement("a");
      link.href = "http://127.0.0.1:9/elsewhere";
      document.body.append(link);
      link.click();
      link.remove();
      await sleep(300);
      expectEqual(location.href, "ovra://localhost/index.html", "still here");
      expectEqual(await invoke("test_windows"), 1, "windows");
    },
  ],
  [
    "page files",
    async () => {
      const response = await fetch("/index.html");
      expectEqual(
        response.headers.get("content-type"),
        "text/html; charset=utf-8",
        "type",
      );
      if (!(await response.text()).includes("shell test page"))
        throw new CheckFailed("index.html content");
      expectEqual(
        (await fetch("/main.js")).headers.get("content-type"),
        "text/javascript; charset=utf-8",
        "script type",
      );
      expectEqual((await fetch("/nope.txt")).status, 404, "missing file");
      expectEqual(
        await rejection(
          fetch("/__cmd/test_echo").then((r) =>
            r.ok ? r.text() : Promise.reject(r.status),
          ),
        ),
        405,
        "GET command",
      );
    },
  ],
  [
    "url opener",
    async () => {
      expectEqual(
        await rejection(
          invoke("test_open_url", { url: "http://example.com/" }),
        ),
        "Only https addresses can be opened: http://example.com/",
        "http",
      );
      expectEqual(
        await rejection(invoke("test_open_url", { url: "file:///etc/passwd" })),
        "Only https addresses can be opened: file:///etc/passwd",
        "file",
      );
    },
  ],
];

const dialogChecks = (folder: string): Check[] => [
  [
    "open one",
    async () => {
      const pick = invoke<{ nativePath: string; name: string } | null>(
        "test_pick_one",
      );
      const probe = await answerDialog([`${folder}/Take 1.WAV`]);
      expectEqual(probe.title, "Open sound", "title");
      expectEqual(
        probe.filters,
        [
          [
            "Sounds",
            "*.[wW][aA][vV] *.[mM][pP]3 *.[oO][gG][gG] *.[oO][gG][aA] *.[oO][pP][uU][sS] *.[fF][lL][aA][cC] *.[mM]4[aA] *.[aA][aA][cC] *.[wW][eE][bB][mM]",
          ],
          ["All files", "*"],
        ],
        "filters",
      );
      expectEqual(probe.modal, true, "modal");
      expectEqual(
        await pick,
        { nativePath: `${folder}/Take 1.WAV`, name: "Take 1.WAV" },
        "handle",
      );
    },
  ],
  [
    "open many",
    async () => {
      const pick = invoke<unknown[]>("test_pick_many");
      const probe = await answerDialog([
        `${folder}/a.ovrs`,
        `${folder}/Take 1.WAV`,
      ]);
      expectEqual(probe.title, "Open sounds", "title");
      expectEqual(
        (probe.filters as string[][]).map((f) => f[0]),
        ["Projects and audio", "Audio files", "All files"],
        "filters",
      );
      const names = (await pick)
        .map((h) => (h as { name: string }).name)
        .sort();
      expectEqual(names, ["Take 1.WAV", "a.ovrs"], "handles");
    },
  ],
  [
    "cancel",
    async () => {
      const pick = invoke("test_pick_many");
      await answerDialog(null);
      expectEqual(await pick, [], "cancelled open sounds");
      const one = invoke("test_pick_one");
      await answerDialog(null);
      expectEqual(await one, null, "cancelled open sound");
    },
  ],
  [
    "save through the dialog",
    async () => {
      const save = invoke<string | null>("test_save", {
        suggestedName: "Song.wav",
        format: "wav",
      });
      const probe = await answerDialog([folder], "Loud");
      expectEqual(probe.title, "Export WAV", "title");
      expectEqual(probe.name, "Song.wav", "initial name");
      const path = await save;
      expectEqual(path, `${folder}/Loud.wav`, "default extension");
      await invoke("test_write", utf8("RIFF saved"), {
        headers: { "x-ovra-path": base64(path as string) },
      });
    },
  ],
  [
    "main thread keeps serving while a dialog is open",
    async () => {
      const pick = invoke("test_pick_one");
      await untilDialog();
      expectEqual(
        await invoke("test_echo", { a: 1 }),
        { a: 1 },
        "echo during dialog",
      );
      await answerDialog(null);
      expectEqual(await pick, null, "cancelled");
    },
  ],
];

// A WAV file: 16-bit mono PCM, or 32-bit float when `float` is set.
function wavBytes(frames: number, rate = 8000, float = false): Uint8Array {
  const bytesPerSample = float ? 4 : 2;
  const data = frames * bytesPerSample;
  const out = new Uint8Array(44 + data);
  const view = new DataView(out.buffer);
  out.set(utf8("RIFF"), 0);
  view.setUint32(4, 36 + data, true);
  out.set(utf8("WAVEfmt "), 8);
  view.setUint32(16, 16, true);
  view.setUint16(20, float ? 3 : 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * bytesPerSample, true);
  view.setUint16(32, bytesPerSample, true);
  view.setUint16(34, bytesPerSample * 8, true);
  out.set(utf8("data"), 36);
  view.setUint32(40, data, true);
  for (let i = 0; i < frames; i++) {
    if (float)
      view.setFloat32(
        44 + 4 * i,
        Math.sin((2 * Math.PI * 440 * i) / rate) * 0.5,
        true,
      );
    else view.setInt16(44 + 2 * i, ((i * 37) % 20000) - 10000, true);
  }
  return out;
}

const keys = (value: unknown) => Object.keys(value as object);
const pathHeader = (path: string) => ({
  headers: { "x-ovra-path": base64(path) },
});
const invalid = (key: string, command: string, detail: string) =>
  `invalid args \`${key}\` for command \`${command}\`: ${detail}`;
const missing = (key: string, command: string) =>
  invalid(key, command, `command ${command} missing required key ${key}`);

// The program's own commands through the real shim, each with its
// success and its failure texts.
const programChecks = (folder: string, port: string): Check[] => [
  [
    "update_platform",
    async () => {
      expectEqual(
        await invoke("update_platform"),
        "unsupported",
        "no arguments",
      );
      expectEqual(
        await invoke("update_platform", { any: [1] }),
        "unsupported",
        "any arguments",
      );
    },
  ],
  [
    "open_update_download",
    async () => {
      expectEqual(
        await invoke("open_update_download", { version: "0.1.4" }),
        null,
        "opened",
      );
      expectEqual(
        await rejection(invoke("open_update_download", { version: "01.2.3" })),
        "Invalid release version",
        "leading zero",
      );
      expectEqual(
        await rejection(invoke("open_update_download", {})),
        missing("version", "open_update_download"),
        "missing",
      );
      expectEqual(
        await rejection(invoke("open_update_download", { version: 1 })),
        invalid(
          "version",
          "open_update_download",
          "invalid type: integer `1`, expected a string",
        ),
        "number",
      );
    },
  ],
  [
    "open_donation_url",
    async () => {
      expectEqual(
        await invoke("open_donation_url", {
          url: "HTTPS://Example.com/give?x=1",
        }),
        null,
        "opened",
      );
      for (const url of [
        "http://example.com/",
        "https://user@example.com/",
        "https://exa mple.com/",
        "https://",
      ]) {
        expectEqual(
          await rejection(invoke("open_donation_url", { url })),
          "Invalid donation address",
          url,
        );
      }
      expectEqual(
        await rejection(
          invoke("open_donation_url", {
            url: "https://browser-fails.example/",
          }),
        ),
        "The browser could not be started.",
        "opener failure",
      );
    },
  ],
  [
    "automation_ready and automation_reply",
    async () => {
      expectEqual(await invoke("automation_ready"), null, "ready");
      expectEqual(
        await invoke("automation_reply", { id: 12, reply: { ok: true } }),
        null,
        "nobody waits",
      );
      expectEqual(
        await rejection(invoke("automation_reply", { id: -1, reply: {} })),
        invalid(
          "id",
          "automation_reply",
          "invalid value: integer `-1`, expected u64",
        ),
        "negative id",
      );
      expectEqual(
        await rejection(invoke("automation_reply", { id: 1 })),
        missing("reply", "automation_reply"),
        "no reply",
      );
    },
  ],
  [
    "automation_info and automation_set_http",
    async () => {
      const info = await invoke<Record<string, unknown>>("automation_info");
      expectEqual(
        keys(info),
        [
          "exe_path",
          "guide_path",
          "http_error",
          "http_running",
          "http_url",
          "stdio",
        ],
        "members",
      );
      expectEqual(
        [info.http_url, info.http_running, info.stdio],
        [`http://127.0.0.1:${port}/mcp`, false, false],
        "values",
      );
      if (!String(info.exe_path).endsWith("/ovrasound-app-test"))
        throw new CheckFailed(`exe_path ${info.exe_path}`);
      expectEqual(
        await invoke("automation_set_http", { enabled: true }),
        null,
        "on",
      );
      expectEqual(
        (await invoke<Record<string, unknown>>("automation_info")).http_running,
        true,
        "running",
      );
      expectEqual(
        await invoke("automation_set_http", { enabled: false }),
        null,
        "off",
      );
      expectEqual(
        (await invoke<Record<string, unknown>>("automation_info")).http_running,
        false,
        "stopped",
      );
      expectEqual(
        await rejection(invoke("automation_set_http", { enabled: 1 })),
        invalid(
          "enabled",
          "automation_set_http",
          "invalid type: integer `1`, expected a boolean",
        ),
        "not a boolean",
      );
    },
  ],
  [
    "take_open_sounds",
    async () => {
      const queued = await invoke<unknown[]>("take_open_sounds");
      expectEqual(
        queued,
        [
          { nativePath: `${folder}/a.wav`, name: "a.wav" },
          { nativePath: "/nowhere/b.ovrs", name: "b.ovrs" },
        ],
        "queue",
      );
      expectEqual(keys(queued[0]), ["nativePath", "name"], "member order");
      expectEqual(await invoke("take_open_sounds"), [], "drained");
    },
  ],
  [
    "read_sound_file and write_sound_file",
    async () => {
      const read = new Uint8Array(
        await invoke<ArrayBuffer>("read_sound_file", {
          path: `${folder}/a.wav`,
        }),
      );
      if (!sameBytes(read, wavBytes(1000)))
        throw new CheckFailed("the bytes read differ");
      const newer = wavBytes(2000);
      const handle = await invoke<Record<string, unknown>>(
        "write_sound_file",
        newer,
        pathHeader(`${folder}/a.wav`),
      );
      expectEqual(
        handle,
        { nativePath: `${folder}/a.wav`, name: "a.wav" },
        "handle",
      );
      expectEqual(keys(handle), ["nativePath", "name"], "member order");
      const back = new Uint8Array(
        await invoke<ArrayBuffer>("read_sound_file", {
          path: `${folder}/a.wav`,
        }),
      );
      if (!sameBytes(back, newer))
        throw new CheckFailed("the bytes written differ");
      const failures: [Promise<unknown>, string][] = [
        [invoke("read_sound_file", {}), missing("path", "read_sound_file")],
        [
          invoke("read_sound_file", { path: "a.wav" }),
          "The sound's path must be absolute.",
        ],
        [
          invoke("read_sound_file", { path: `${folder}/gone.wav` }),
          "No such file or directory (os error 2)",
        ],
        [
          invoke("read_sound_file", { path: `${folder}/notes.txt` }),
          "Open an Ovra Sound project or a supported audio file.",
        ],
        [
          invoke("write_sound_file", newer, pathHeader(`${folder}/other.wav`)),
          "Choose the sound with Open or Save As before saving to it.",
        ],
        [invoke("write_sound_file", newer), "The sound's path is missing."],
        [
          invoke("write_sound_file", newer, {
            headers: { "x-ovra-path": "***" },
          }),
          "The sound's path is damaged.",
        ],
        [
          invoke("write_sound_file", { a: 1 }, pathHeader(`${folder}/a.wav`)),
          "The sound to save is missing.",
        ],
        [
          invoke(
            "write_sound_file",
            new Uint8Array(0),
            pathHeader(`${folder}/a.wav`),
          ),
          "The sound to save is damaged.",
        ],
      ];
      for (const [call, text] of failures)
        expectEqual(await rejection(call), text, text);
    },
  ],
  [
    "large files in slices",
    async () => {
      const size = 40 * 1024 * 1024 + 3;
      // A sound's signature first: the native reader judges a file by it.
      const big = pattern(size, 5);
      big.set([0x4f, 0x67, 0x67, 0x53]);
      const read = new Uint8Array(
        await invoke<ArrayBuffer>("read_sound_file", {
          path: `${folder}/big.wav`,
        }),
      );
      if (!sameBytes(read, big))
        throw new CheckFailed("the large read differs");
      // In pieces, as a large WAV opens: each a stretch of one reused buffer.
      const gathered = new Uint8Array(size);
      const buffers = new Set<ArrayBufferLike>();
      let at = 0;
      await invokeInPieces(
        "read_sound_file",
        { path: `${folder}/big.wav` },
        {
          begin(length) {
            expectEqual(length, size, "announced length");
            at = 0;
          },
          push(piece) {
            buffers.add(piece.buffer);
            gathered.set(piece, at);
            at += piece.byteLength;
          },
        },
      );
      if (!sameBytes(gathered, big))
        throw new CheckFailed("the large read in pieces differs");
      if ("__ovraBulk" in globalThis) {
        expectEqual(buffers.size, 1, "buffers the pieces came in");
        expectEqual(
          [...buffers][0].byteLength <= 1024 * 1024,
          true,
          "a piece's buffer is small",
        );
      }
      const body = pattern(size, 6);
      body.set(wavBytes(0), 0);
      expectEqual(
        await invoke("write_sound_file", body, pathHeader(`${folder}/big.wav`)),
        { nativePath: `${folder}/big.wav`, name: "big.wav" },
        "handle",
      );
    },
  ],
  [
    "pick_sound_file",
    async () => {
      const pick = invoke<Record<string, unknown> | null>("pick_sound_file");
      const probe = await answerDialog([`${folder}/a.wav`]);
      expectEqual(probe.title, "Open sound", "title");
      expectEqual(probe.modal, true, "modal");
      const handle = await pick;
      expectEqual(
        handle,
        { nativePath: `${folder}/a.wav`, name: "a.wav" },
        "handle",
      );
      expectEqual(keys(handle), ["nativePath", "name"], "member order");
      const cancelled = invoke("pick_sound_file");
      await answerDialog(null);
      expectEqual(await cancelled, null, "cancelled");
    },
  ],
  [
    "pick_sound_files",
    async () => {
      const pick = invoke<{ nativePath: string }[]>("pick_sound_files");
      const probe = await answerDialog([
        `${folder}/many/x.wav`,
        `${folder}/many/y.ovrs`,
      ]);
      expectEqual(probe.title, "Open sounds", "title");
      expectEqual(
        (probe.filters as string[][]).map((f) => f[0]),
        ["Projects and audio", "Audio files", "All files"],
        "filters",
      );
      expectEqual(
        (await pick).map((h) => h.nativePath).sort(),
        [`${folder}/many/x.wav`, `${folder}/many/y.ovrs`],
        "handles",
      );
      const cancelled = invoke("pick_sound_files");
      await answerDialog(null);
      expectEqual(await cancelled, [], "cancelled");
    },
  ],
  [
    "choose_sound_file",
    async () => {
      const save = invoke<Record<string, unknown> | null>("choose_sound_file", {
        suggestedName: "C:\\Music\\Take 1.wav",
        format: "wav",
      });
      const probe = await answerDialog([folder], "Loud");
      expectEqual(
        [probe.title, probe.name],
        ["Export WAV", "Take 1.wav"],
        "dialog",
      );
      const handle = await save;
      expectEqual(
        handle,
        { nativePath: `${folder}/Loud.wav`, name: "Loud.wav" },
        "handle",
      );
      expectEqual(
        await invoke(
          "write_sound_file",
          wavBytes(10),
          pathHeader(`${folder}/Loud.wav`),
        ),
        handle,
        "write to the chosen path",
      );
      const wrong = invoke("choose_sound_file", {
        suggestedName: "Song.ovrs",
        format: "ovrs",
      });
      const project = await answerDialog([folder], "Song.wav");
      expectEqual(project.title, "Save As", "project title");
      expectEqual(
        await rejection(wrong),
        "Choose a .ovrs filename.",
        "wrong extension",
      );
      const cancelled = invoke("choose_sound_file", {
        suggestedName: "x.wav",
        format: "wav",
      });
      await answerDialog(null);
      expectEqual(await cancelled, null, "cancelled");
      expectEqual(
        await rejection(
          invoke("choose_sound_file", {
            suggestedName: "x.wav",
            format: "WAV",
          }),
        ),
        "Choose Ovra Sound project or WAV.",
        "format",
      );
      expectEqual(
        await rejection(invoke("choose_sound_file", { format: "wav" })),
        missing("suggestedName", "choose_sound_file"),
        "missing",
      );
    },
  ],
  [
    "resample_sound and ffmpeg_info",
    async () => {
      const info = await invoke<Record<string, unknown>>("ffmpeg_info");
      expectEqual(
        keys(info),
        ["licence", "path", "replaceable", "version"],
        "members",
      );
      const out = new Uint8Array(
        await invoke<ArrayBuffer>("resample_sound", wavBytes(800, 8000, true), {
          headers: { "x-ovra-rate": "16000" },
        }),
      );
      expectEqual(
        new TextDecoder().decode(out.subarray(0, 4)),
        "RIFF",
        "a WAV",
      );
      expectEqual(new DataView(out.buffer).getUint32(24, true), 16000, "rate");
      const failures: [Promise<unknown>, string][] = [
        [invoke("resample_sound", wavBytes(10)), "Invalid sample rate"],
        [
          invoke("resample_sound", wavBytes(10), {
            headers: { "x-ovra-rate": "192001" },
          }),
          "Invalid sample rate",
        ],
        [
          invoke("resample_sound", {}, { headers: { "x-ovra-rate": "16000" } }),
          "WAV input missing",
        ],
        [
          invoke("resample_sound", utf8("not a wav"), {
            headers: { "x-ovra-rate": "16000" },
          }),
          "The sound to save is damaged.",
        ],
      ];
      for (const [call, text] of failures)
        expectEqual(await rejection(call), text, text);
    },
  ],
  [
    "names and the access list",
    async () => {
      expectEqual(
        await rejection(invoke("Read_sound_file", { path: "/x.wav" })),
        "Command Read_sound_file not found",
        "letter case",
      );
      expectEqual(
        await rejection(invoke("shell.dialog.open", {})),
        "Command shell.dialog.open not allowed by ACL",
        "ACL",
      );
      const icon = await fetch("/icons/ovra-sound.png");
      expectEqual(
        [icon.status, icon.headers.get("content-type")],
        [200, "image/png"],
        "page icon",
      );
    },
  ],
];

async function runChecks(checks: Check[]): Promise<void> {
  for (const [name, check] of checks) {
    try {
      await check();
      await report(name, true);
    } catch (error) {
      await report(
        name,
        false,
        error instanceof CheckFailed ? error.message : String(error),
      );
    }
  }
}

async function bench(sizes: number[], rounds: number): Promise<void> {
  for (const mib of sizes) {
    const size = mib * 1024 * 1024;
    const bytes = pattern(size, mib);
    for (let round = 0; round < rounds; round++) {
      let t = performance.now();
      const back = await invoke<ArrayBuffer>("bench_read", { size });
      const read = performance.now() - t;
      if (back.byteLength !== size) throw new CheckFailed("short read");
      // As a large WAV opens: read_sound_file's reply taken in pieces.
      t = performance.now();
      let got = 0;
      await invokeInPieces(
        "bench_read_file" as PageCommand,
        { size },
        {
          begin() {
            got = 0;
          },
          push(piece) {
            got += piece.byteLength;
          },
        },
      );
      const pieces = performance.now() - t;
      if (got !== size) throw new CheckFailed("short read in pieces");
      t = performance.now();
      await invoke("bench_write", bytes, {
        headers: { "x-ovra-path": base64("/bench") },
      });
      const write = performance.now() - t;
      t = performance.now();
      const echoed = await invoke<ArrayBuffer>("bench_echo", bytes);
      const echo = performance.now() - t;
      if (echoed.byteLength !== size) throw new CheckFailed("short echo");
      await invoke("test_report", {
        name: "bench",
        ok: true,
        detail: JSON.stringify({ mib, round, read, pieces, write, echo }),
      });
    }
  }
}

async function main(): Promise<void> {
  const scenario = await invoke<{
    name: string;
    folder: string;
    port: string;
    sizes: number[];
    rounds: number;
  }>("test_scenario");
  document.getElementById("state")!.textContent = `scenario ${scenario.name}`;
  switch (scenario.name) {
    case "commands":
      await runChecks(commandChecks);
      break;
    case "slices":
      // Large transfers the way they go without the page's extension.
      await runChecks([
        ...commandChecks.filter(
          ([name]) => name === "large reply" || name === "large body in slices",
        ),
        [
          "no extension",
          async () => {
            expectEqual(
              "__ovraBulk" in globalThis,
              false,
              "the page's extension",
            );
          },
        ],
      ]);
      break;
    case "dialogs":
      await runChecks(dialogChecks(scenario.folder));
      break;
    case "program":
      await runChecks(programChecks(scenario.folder, scenario.port));
      break;
    case "queue": {
      // The editor's way with the open queue: subscribe, then drain; drain again on every event.
      let events = 0;
      await listen("ovra-open-sounds", async () => {
        events += 1;
        const handles = await invoke("take_open_sounds");
        await report("event", true, `${events} ${JSON.stringify(handles)}`);
      });
      await report(
        "initial",
        true,
        JSON.stringify(await invoke("take_open_sounds")),
      );
      await invoke("test_hide");
      await report("hidden", true);
      while (!(await invoke<boolean>("test_window_visible"))) await sleep(50);
      await report("shown", true);
      break;
    }
    case "drop": {
      // The page takes drags but leaves the drop to the web view, which does
      // what it does with a dropped file; the shell names the files in its event.
      window.addEventListener("dragover", (event) => event.preventDefault());
      window.addEventListener("drop", () => void report("page drop", true));
      // A drag from inside the page that claims to carry a file.
      const claim = document.createElement("div");
      claim.draggable = true;
      claim.textContent = "drag me";
      claim.style.cssText =
        "position:fixed;left:0;top:0;width:200px;height:100px;background:#c33";
      claim.addEventListener("dragstart", (event) =>
        event.dataTransfer?.setData(
          "text/uri-list",
          `file://${scenario.folder}/notes.txt`,
        ),
      );
      document.body.append(claim);
      await listen("ovra-drop-files", async (event) => {
        await report("dropped", true, JSON.stringify(event.payload));
        await sleep(1000);
        await report("still here", true, location.href);
      });
      break;
    }
    case "close": {
      await listen(CLOSE_REQUESTED, async () => {
        await invoke("test_report", {
          name: "close requested",
          ok: true,
          detail: "",
        });
        await destroy();
      });
      break;
    }
    case "keep":
      // The page's exit check says no: the window stays.
      await listen(CLOSE_REQUESTED, async () => {
        await invoke("test_report", {
          name: "close requested",
          ok: true,
          detail: "kept",
        });
      });
      break;
    case "hang":
      await listen(CLOSE_REQUESTED, () => {
        for (;;) {
          // the page stops answering
        }
      });
      break;
    case "bench":
      await bench(scenario.sizes, scenario.rounds);
      break;
    default:
      break;
  }
  await invoke("test_ready");
}

if (window.parent !== window) {
  frameMain();
} else
  main().catch((error) => {
    log(`page failed: ${String(error)}`, false);
    console.log(`page failed: ${String(error)}`);
    invoke("test_report", {
      name: "page",
      ok: false,
      detail: String(error),
    }).finally(() => invoke("test_ready"));
  });

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ShellError } from "../shell-error";
import { Sound } from "../engine/sound";
import { decodeWav, encodeWav } from "../engine/wav";
import { sound } from "../engine/test-support/arrays";
import { resampleBandLimited } from "./audio";

// The desktop path, against a stand-in for the program's command endpoint.
interface Sent {
  url: string;
  headers: Record<string, string>;
  body: Uint8Array;
}
let sent: Sent[];
let reply: (s: Sent) => Response;

beforeEach(() => {
  sent = [];
  vi.stubGlobal("location", { protocol: "ovra:", host: "localhost" });
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const s = {
      url,
      headers: { ...(init.headers as Record<string, string>) },
      body: new Uint8Array(init.body as Uint8Array),
    };
    sent.push(s);
    return reply(s);
  });
});
afterEach(() => vi.unstubAllGlobals());

describe("resampleBandLimited in the desktop program", () => {
  it("sends a float WAV with the rate in a header and reads the WAV that comes back", async () => {
    const input = sound(48000, [0.5, -0.25, 2, 0], [0, 0.1, -3, 0.2]);
    const output = sound(44100, [0.1, 0.2, 0.3], [0.4, 0.5, 0.6]);
    reply = () =>
      new Response(encodeWav(output, 32) as Uint8Array<ArrayBuffer>, {
        headers: { "content-type": "application/octet-stream" },
      });
    const result = await resampleBandLimited(input, 44100);
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toBe("ovra://localhost/__cmd/resample_sound");
    expect(sent[0].headers["x-ovra-rate"]).toBe("44100");
    expect(sent[0].body.length).toBe(58 + 4 * 4 * 2);
    expect(decodeWav(sent[0].body).sound.channels).toEqual(input.channels); // unclamped floats
    expect([result.sampleRate, result.channels]).toEqual([44100, output.channels]);
  });

  it("gives back the same Sound at its own rate without a call", async () => {
    const input = Sound.empty(48000, 2);
    expect(await resampleBandLimited(input, 48000)).toBe(input);
    expect(sent).toHaveLength(0);
  });

  it("fails with the native text unchanged, or with the WAV reader's when the reply is no WAV", async () => {
    const input = sound(48000, [0.5, 0.5]);
    reply = () => new Response("Input exceeds 128 MiB", { status: 400 });
    await expect(resampleBandLimited(input, 8000)).rejects.toThrow(new ShellError("Input exceeds 128 MiB"));
    reply = () => new Response(new Uint8Array([1, 2, 3]), { headers: { "content-type": "application/octet-stream" } });
    await expect(resampleBandLimited(input, 8000)).rejects.toThrow("Not a WAV file");
  });
});

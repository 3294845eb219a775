import { afterEach, describe, expect, it, vi } from "vitest";
import { groupedDigits } from "./digits";

describe("groupedDigits", () => {
  afterEach(() => vi.unstubAllGlobals());

  const values = [0, 7, 999, 1000, 8000, 44_100, 192_000, 1_000_000, 4_294_967_295];

  it.each(["en-US", "en"])("writes %s as the platform's formatter does", (language) => {
    vi.stubGlobal("navigator", { language });
    const platform = new Intl.NumberFormat(language);
    for (const value of values) expect(groupedDigits(value), String(value)).toBe(platform.format(value));
  });

  it("groups nothing in the POSIX locale of a web view started under LANG=C", () => {
    vi.stubGlobal("navigator", { language: "C" });
    expect(values.map(groupedDigits)).toEqual(values.map(String));
  });

  it("leaves other locales and other numbers to the platform", () => {
    vi.stubGlobal("navigator", { language: "de-DE" });
    expect(groupedDigits(44_100)).toBe((44_100).toLocaleString());
    vi.stubGlobal("navigator", { language: "en-US" });
    expect(groupedDigits(1234.5)).toBe((1234.5).toLocaleString());
  });
});

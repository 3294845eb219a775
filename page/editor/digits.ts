// Whole numbers in the web view's locale. The platform's first locale
// formatting builds its locale data, tens of milliseconds in the first frame,
// so English and the POSIX locale are written here; any other is left to it.

/** Languages that write a comma every three digits from the right, with Western digits. */
const commaGrouped = new Set(["en", "en-US"]);
/** The POSIX locale (a web view started under LANG=C) groups no digits. */
const ungrouped = new Set(["C"]);

function language(): string {
  return typeof navigator === "object" ? navigator.language : "";
}

/** A non-negative whole number with the locale's digit grouping (44,100 in English). */
export function groupedDigits(value: number): string {
  const lang = language();
  if (!Number.isSafeInteger(value) || value < 0) return value.toLocaleString();
  if (ungrouped.has(lang)) return String(value);
  if (commaGrouped.has(lang)) return String(value).replace(/\B(?=(\d{3})+$)/g, ",");
  return value.toLocaleString();
}

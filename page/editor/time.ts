/**
 * The page's one time formatter: 0:00.000, from one hour on 1:02:05.250,
 * negative times with a minus sign (U+2212). Rounding carries into the next
 * unit, so 59.9996 gives 1:00.000.
 */
export function formatTime(seconds: number, decimals = 3): string {
  const negative = seconds < 0;
  const scale = 10 ** decimals;
  const n = Math.round(Math.abs(seconds) * scale);
  const fraction = n % scale;
  const whole = (n - fraction) / scale;
  const secondsPart = whole % 60;
  const minutes = (whole - secondsPart) / 60;
  const minutesPart = minutes % 60;
  const hours = (minutes - minutesPart) / 60;
  let text = negative ? "\u2212" : "";
  text += hours > 0 ? `${hours}:${String(minutesPart).padStart(2, "0")}` : String(minutesPart);
  text += ":" + String(secondsPart).padStart(2, "0");
  if (decimals > 0) text += "." + String(fraction).padStart(decimals, "0");
  return text;
}

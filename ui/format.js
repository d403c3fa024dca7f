// How the page writes times and sizes.

export const DASH = "\u2014";

export function pad2(n) {
  return String(n).padStart(2, "0");
}

export function clock(date) {
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

export function sizeText(bytes) {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let n = Number(bytes);
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u += 1;
  }
  return u === 0 ? `${n} bytes` : `${n.toFixed(1)} ${units[u]}`;
}

// UTC seconds as the shop reads them: in local time, in the machine's own way of writing
// dates and times, always with the seconds. Every moment the restore dialog names is
// written so.
export function localWords(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, {
    weekday: "short", day: "numeric", month: "short", year: "numeric",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  });
}

// The day alone and the time alone, written the same way.
export function dayWords(date) {
  return date.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short", year: "numeric" });
}
export function timeWords(date) {
  return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// "YYYYMMDDTHHMMSSZ" in a name the program made (a kept data folder, a dump): UTC seconds.
export function stampSeconds(name) {
  const m = /(\d{4})(\d{2})(\d{2})[T_](\d{2})(\d{2})(\d{2})/.exec(String(name));
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
}

// When a thing the program named by its stamp was made, written as localWords writes it; the
// program's own words for it when the name has no stamp.
export function whenOf(name, fallback) {
  const s = stampSeconds(name);
  return s === null ? fallback : localWords(s);
}

// A time as people type it: "23:05", "23:05:30", "2305", "23.05", "11:05 pm", "9"; the
// seconds since midnight, or null for anything else.
export function parseTime(text) {
  const m = /^\s*(\d{1,2})(?:[:.h]?(\d{2}))?(?:[:.]?(\d{2}))?\s*([ap])?\.?\s*(?:m\.?)?\s*$/i.exec(String(text));
  if (!m) return null;
  let h = Number(m[1]);
  const mi = m[2] === undefined ? 0 : Number(m[2]);
  const s = m[3] === undefined ? 0 : Number(m[3]);
  if (m[4]) {
    if (h < 1 || h > 12) return null;
    h = (h % 12) + (m[4].toLowerCase() === "p" ? 12 : 0);
  }
  if (h > 23 || mi > 59 || s > 59) return null;
  return h * 3600 + mi * 60 + s;
}

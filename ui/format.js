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

// "YYYY-MM-DDTHH:MM:SS" in local time, as a datetime-local box holds it; from UTC seconds.
export function boxValue(seconds) {
  const d = new Date(seconds * 1000);
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}` +
    `T${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

// UTC seconds as the shop reads them: in local time.
export function localWords(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, {
    weekday: "short", day: "numeric", month: "short", year: "numeric",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  });
}

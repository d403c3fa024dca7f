// The program lists each backup once per folder that holds it; the page shows one row per
// backup, whichever folders hold it, and this machine's copy is the one restored.
export function backupRows(list) {
  const byName = new Map();
  for (const d of list) {
    let row = byName.get(d.name);
    if (!row) {
      row = { name: d.name, date: d.date, size: d.size, places: [], future: !!d.future };
      byName.set(d.name, row);
    }
    row.places.push(d.folder);
  }
  const out = [...byName.values()];
  // Newest first; backups dated in the future (the clock was once ahead) come apart, last.
  out.sort((a, b) =>
    a.future !== b.future ? (a.future ? 1 : -1) : a.name < b.name ? 1 : a.name > b.name ? -1 : 0,
  );
  for (const r of out) r.folder = r.places.includes("local") ? "local" : "far";
  return out;
}

// The page's text boxes: a port box takes digits only, a folder box takes a picked folder.
import { bridge } from "./program.js";

export function digitsOnly(box) {
  const clean = box.value.replace(/\D+/g, "").slice(0, 5);
  if (clean !== box.value) box.value = clean;
}

// Resolves true when a folder was picked into the box, false when the picker was cancelled.
export async function browseInto(box) {
  let folder = null;
  try {
    folder = await bridge.pickFolder();
  } catch {
    folder = null;
  }
  if (typeof folder !== "string" || folder === "") return false;
  box.value = folder;
  return true;
}

// What a restore set aside, each in its own list: the databases a restore replaced and the
// data folders a restore to a moment replaced. A row goes for good only on a second click.
import { el, span } from "./dom.js";
import { sizeText, whenOf } from "./format.js";
import { hide, tellFailure } from "./messages.js";
import { bridge } from "./program.js";

export const KEPT_DATABASES = {
  list: "list_kept_databases",
  remove: "drop_kept_database",
  source: "kept",
  why: el.rKeptWhy,
  rows: el.rKept,
  none: el.rNoKept,
  warning: (name) => `Deletes ${name} and every sale in it, for good.`,
  sizeMayLack: true,
  shown: (kept) => {
    const onCard = kept.map((k) => (k.size != null ? `${k.name} (${sizeText(k.size)})` : k.name)).join(", ");
    el.sKept.textContent = onCard;
    el.sKept.hidden = onCard === "";
    el.sKeptLabel.hidden = onCard === "";
  },
};
export const KEPT_FOLDERS = {
  list: "list_kept_folders",
  remove: "remove_kept_folder",
  source: "kept_folders",
  why: el.mKeptWhy,
  rows: el.mKept,
  none: el.mNoKept,
  warning: (name) => `Deletes the data folder ${name} and every sale in it, for good.`,
  sizeMayLack: false,
  shown: () => {},
};

async function removeKept(what, button, note, name) {
  if (!button.classList.contains("sure")) {
    button.classList.add("sure", "danger");
    button.textContent = "Remove for good";
    note.hidden = false;
    return;
  }
  button.disabled = true;
  hide(what.why);
  try {
    await bridge.invoke(what.remove, { name });
  } catch (err) {
    tellFailure(what.why, what.source, err);
  }
  await loadKept(what);
}

export async function loadKept(what) {
  let list = [];
  try {
    list = await bridge.invoke(what.list, {});
  } catch (err) {
    tellFailure(what.why, what.source, err);
  }
  const kept = Array.isArray(list) ? list : [];
  what.rows.replaceChildren(
    ...kept.map((k) => {
      const li = document.createElement("li");
      const remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = "Remove";
      const note = span("warnline", what.warning(k.name));
      note.hidden = true;
      remove.addEventListener("click", () => removeKept(what, remove, note, k.name));
      li.append(span("name", k.name), span("date", whenOf(k.name, k.date)));
      if (!what.sizeMayLack || k.size != null) li.append(span("size", sizeText(k.size)));
      li.append(remove, note);
      return li;
    }),
  );
  what.none.hidden = kept.length > 0;
  what.shown(kept);
}

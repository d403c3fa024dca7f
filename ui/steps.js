// A list of steps as they run: each line waits, runs, then is ticked or crossed; once one
// fails, those still waiting are passed over.
import { span } from "./dom.js";
import { tellFailure } from "./messages.js";

export const MARK = { ok: "\u2713", bad: "\u2715", run: "\u25B8", todo: "\u00B7", skip: "\u00B7" };

export function stepItem(label, cls, mark) {
  const li = document.createElement("li");
  li.className = cls;
  li.append(span("mark", mark), document.createTextNode(label));
  return li;
}

export function setStep(li, cls) {
  li.className = cls;
  li.querySelector(".mark").textContent = MARK[cls];
}

// Marks the first step still waiting as the one that runs now.
export function markRunning(list) {
  const next = [...list.children].find((li) => li.className === "todo");
  if (next) setStep(next, "run");
}

// The steps that had not run when one failed.
export function skipTheRest(list) {
  for (const x of list.children) if (x.className === "run" || x.className === "todo") setStep(x, "skip");
}

// A step's outcome: its line is ticked or crossed, and the next one runs.
export function passStep(list, step, box) {
  let li = [...list.children].find(
    (x) => x.textContent.slice(1) === step.label && (x.className === "run" || x.className === "todo"),
  );
  if (!li) {
    li = stepItem(step.label, "todo", MARK.todo);
    list.appendChild(li);
  }
  setStep(li, step.ok ? "ok" : "bad");
  if (step.ok) markRunning(list);
  else {
    skipTheRest(list);
    if (box) tellFailure(box, "run_install", step.error);
  }
}

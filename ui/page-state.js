// What the page keeps beyond what its boxes show: the two "touched" flags, the buttons whose
// command runs, the last status painted and where the page stands between its cards.
export const state = {
  // A box whose flag is set belongs to the user until its button is pressed.
  portTouched: false,
  bdirTouched: false,
  // Buttons whose command is still running: no repaint enables them before it ends.
  busy: new Set(),
  // The last status painted, for the questions asked before harm.
  last: null,
  // After an install the tills' panel stays until the owner has read it.
  tillsShown: false,
  // The owner had opened Advanced and an install folded it away.
  advancedFolded: false,
  // The replaced databases are asked for once the card first shows, then after each
  // restore and removal.
  keptAsked: false,
  // A restore runs: the dialog stays open and offers nothing else meanwhile.
  restoring: false,
};

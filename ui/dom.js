// The page's elements, and the few ways the page touches them.

const $ = (id) => document.getElementById(id);

export const el = {
  wizard: $("wizard"),
  wPort: $("w-port"),
  wData: $("w-data"),
  wDataBrowse: $("w-dbrowse"),
  wBackup: $("w-backup"),
  wBrowse: $("w-browse"),
  wFw: $("w-fw"),
  wGo: $("w-go"),
  wSteps: $("w-steps"),
  wWhy: $("w-why"),
  wDefaults: $("w-defaults"),
  wAdvanced: $("w-advanced"),
  tills: $("tills"),
  tHost: $("t-host"),
  tAddrs: $("t-addrs"),
  tPort: $("t-port"),
  tDb: $("t-db"),
  tRole: $("t-role"),
  tPassword: $("t-password"),
  tOk: $("t-ok"),
  card: $("statusCard"),
  sState: $("s-state"),
  sPort: $("s-port"),
  sData: $("s-data"),
  sClients: $("s-clients"),
  sBdir: $("s-bdir"),
  sBlast: $("s-blast"),
  sBcheck: $("s-bcheck"),
  sBcount: $("s-bcount"),
  sBrun: $("s-brun"),
  sKeptLabel: $("s-keptlabel"),
  sKept: $("s-kept"),
  sBlocal: $("s-blocal"),
  sBplaces: $("s-bplaces"),
  sDataFolder: $("s-datafolder"),
  sStart: $("s-start"),
  sStop: $("s-stop"),
  sFolder: $("s-folder"),
  sBackup: $("s-backup"),
  sAsk: $("s-ask"),
  sAskText: $("s-ask-text"),
  sAskYes: $("s-ask-yes"),
  sAskNo: $("s-ask-no"),
  sBusy: $("s-busy"),
  sDone: $("s-done"),
  sNewPort: $("s-newport"),
  sChangePort: $("s-changeport"),
  sNewBdir: $("s-newbdir"),
  sBrowse: $("s-browse"),
  sChangeBdir: $("s-changebdir"),
  sBwhy: $("s-bwhy"),
  sGap: $("s-gap"),
  sProtect: $("s-protect"),
  sPwhy: $("s-pwhy"),
  sSnote: $("s-snote"),
  sIntegrity: $("s-integrity"),
  sIwhy: $("s-iwhy"),
  sInote: $("s-inote"),
  sPoff: $("s-poff"),
  sProtectOn: $("s-protecton"),
  sProblem: $("s-problem"),
  sClearLock: $("s-clearlock"),
  sWhy: $("s-why"),
  sRestore: $("s-restore"),
  restore: $("restore"),
  rList: $("r-list"),
  rNone: $("r-none"),
  rLoss: $("r-loss"),
  rConfirmRow: $("r-confirmrow"),
  rConfirm: $("r-confirm"),
  rGo: $("r-go"),
  rClose: $("r-close"),
  rSteps: $("r-steps"),
  rWhy: $("r-why"),
  rDone: $("r-done"),
  rKept: $("r-kept"),
  rNoKept: $("r-nokept"),
  rKeptWhy: $("r-keptwhy"),
  mNone: $("m-none"),
  mBox: $("m-box"),
  mRange: $("m-range"),
  mLatest: $("m-latest"),
  mAt: $("m-at"),
  mTime: $("m-time"),
  mUpTo: $("m-upto"),
  mBad: $("m-bad"),
  mConfirm: $("m-confirm"),
  mGo: $("m-go"),
  mProgress: $("m-progress"),
  mKept: $("m-kept"),
  mNoKept: $("m-nokept"),
  mKeptWhy: $("m-keptwhy"),
};

// A status comes every five seconds and usually says what the page already shows: only
// what differs is touched, so an unchanged status costs no layout and no repaint.
export function put(node, key, value) {
  if (node[key] !== value) node[key] = value;
}

export function span(cls, text) {
  const s = document.createElement("span");
  s.className = cls;
  s.textContent = text;
  return s;
}

export function reveal(node) {
  if (typeof node.scrollIntoView === "function") node.scrollIntoView({ block: "center" });
}

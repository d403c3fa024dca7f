// The program behind the page. The shell sets up window.tarvik before the page's own code runs:
//   invoke(command, args) -> Promise of the JSON result; rejects with the error text, or with
//                            an Error whose .plain is the program's own sentence for the owner
//   listen(eventName, handler)
//   pickFolder() -> Promise of a folder path, or null when the dialog was cancelled
export const bridge = window.tarvik;

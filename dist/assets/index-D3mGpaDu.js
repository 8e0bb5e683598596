// The page's side of the shell's bridge; the shell injects window.__ZUNDER_IPC__
// before any page script runs.
function invoke(cmd, args = {}) {
  return window.__ZUNDER_IPC__.invoke(cmd, args);
}

function transformCallback(callback, once = false) {
  return window.__ZUNDER_IPC__.transformCallback(callback, once);
}

async function listen(event, handler) {
  // The shell may still deliver to the id while an unlisten is under way; the
  // flag makes the dropped handler inert from that moment on.
  let dropped = false;
  const handlerId = transformCallback((record) => {
    if (!dropped) handler(record);
  });
  const eventId = await invoke("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handlerId,
  });
  return () => {
    dropped = true;
    return invoke("plugin:event|unlisten", { event, eventId });
  };
}

const SIGNED_IN = "Signed in. Opening the builder…";
const NOT_SIGNED_IN = "Not signed in.";

const signInButton = document.getElementById("sign-in");
const signOutButton = document.getElementById("sign-out");
const statusLine = document.getElementById("status");

function showStatus(text) {
  // Error texts come from outside; textContent keeps any markup in them literal.
  statusLine.textContent = text;
}

function showLook(signedIn, text) {
  signInButton.hidden = signedIn;
  signOutButton.hidden = !signedIn;
  showStatus(text);
}

signInButton.addEventListener("click", () => {
  showStatus("Opening your browser to sign in…");
  invoke("sign_in_start").then(
    () => showStatus("Waiting for the browser… finish signing in there."),
    (error) => showStatus(`Could not start sign-in: ${error}`),
  );
});

signOutButton.addEventListener("click", () => {
  invoke("sign_out").then(
    () => showLook(false, NOT_SIGNED_IN),
    (error) => showStatus(`Sign-out failed: ${error}`),
  );
});

listen("signed-in", () => showLook(true, SIGNED_IN));
listen("signed-out", () => showLook(false, NOT_SIGNED_IN));
listen("sign-in-error", (record) => showLook(false, `Sign-in failed: ${record.payload}`));

invoke("current_jwt").then(
  (jwt) => (jwt ? showLook(true, SIGNED_IN) : showLook(false, NOT_SIGNED_IN)),
  // The token is there but cannot be traded; offering "Sign out" lets the user recover.
  (error) => showLook(true, `Signed in, but the identity service is unreachable: ${error}`),
);

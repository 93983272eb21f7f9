// Injected at the start of every page of the application's window, before any page script.
(function () {
  "use strict";
  if (window.__OLVARN_IPC__) return;
  var post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.olvarnIpc;
  if (!post) return;
  var nextInvoke = 1;
  var nextCallback = 1;
  var pending = new Map();
  var callbacks = new Map();

  function toBase64(bytes) {
    var chunks = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(chunks.join(""));
  }

  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextInvoke++;
      var argsText = "{}";
      var body = null;
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (args instanceof Uint8Array) {
        body = toBase64(args);
      } else if (args !== undefined) {
        try {
          argsText = JSON.stringify(args);
        } catch (e) {
          reject(String(e && e.message ? e.message : e));
          return;
        }
        if (argsText === undefined) argsText = "null";
      }
      var headers = [];
      if (options && options.headers) {
        Object.keys(options.headers).forEach(function (name) {
          headers.push([name, String(options.headers[name])]);
        });
      }
      pending.set(id, { resolve: resolve, reject: reject });
      var replied;
      try {
        replied = post.postMessage(JSON.stringify([id, String(cmd), argsText, body, headers]));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
        return;
      }
      // A call answered at once comes back as the message's reply (the entry's JSON text); null
      // means the answer follows through __deliver.
      if (replied && typeof replied.then === "function") {
        replied.then(function (answer) {
          if (typeof answer !== "string") return;
          var entry;
          try {
            entry = JSON.parse(answer);
          } catch (e) {
            fail(id, String(e && e.message ? e.message : e));
            return;
          }
          deliver([entry]);
        }, function (e) {
          fail(id, String(e && e.message ? e.message : e));
        });
      }
    });
  }

  function fail(id, message) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p.reject(message);
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Entries: ["r", invokeId, ok, value] answers a call; ["c", callbackId, value] calls a callback.
  function deliver(entries) {
    for (var i = 0; i < entries.length; i++) {
      var e = entries[i];
      if (e[0] === "r") {
        var p = pending.get(e[1]);
        if (!p) continue;
        pending.delete(e[1]);
        if (e[2]) p.resolve(e[3]);
        else p.reject(e[3]);
      } else if (e[0] === "c") {
        var cb = callbacks.get(e[1]);
        if (!cb) continue;
        if (cb.once) callbacks.delete(e[1]);
        try {
          cb.fn(e[2]);
        } catch (err) {
          setTimeout(function () { throw err; });
        }
      }
    }
  }

  var ipc = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    __deliver: deliver
  });
  Object.defineProperty(window, "__OLVARN_IPC__", { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, "__OLVARN_DESKTOP__", { value: true, writable: false, configurable: false });
})();

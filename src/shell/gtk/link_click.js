// Links meant for a new window (target "_blank", or Ctrl/Shift held) open in the system's
// default handler instead of the application's window.
(function () {
  "use strict";
  var open = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.olvarnOpen;
  if (!open) return;
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.tagName && node.tagName.toUpperCase() === "A") {
        link = node;
        break;
      }
    }
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) === -1) return;
    event.preventDefault();
    open.postMessage(url.href);
  });
})();

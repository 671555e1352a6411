// What every page the window shows in a frame (the help, the tutorials) does first: it draws itself in the theme
// and the language the window names in its address, takes the title of that language, and hands Escape to the
// window, which closes the dialog holding the frame (while the frame has the focus, the window never sees the
// keys). The frame runs sandboxed: a message to the window is all it can send.
(function () {
  var query = new URLSearchParams(location.search);
  var root = document.documentElement;
  root.dataset.theme = query.get("theme") === "dark" ? "dark" : "light";
  var language = query.get("lang");
  if (language === "en" || language === "fr") root.lang = language;
  if (root.lang === "fr" && root.dataset.titleFr) document.title = root.dataset.titleFr;
  addEventListener("keydown", function (event) {
    if (event.key === "Escape" && window.parent !== window) window.parent.postMessage("tallowen:escape", "*");
  });
})();

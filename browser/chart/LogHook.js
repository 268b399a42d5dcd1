// Forwards the page's console.log lines (the text of their first argument) to the host's
// "consoleLog" object. The channel connects after the page's first lines; those wait for it.
(function () {
  var original = console.log;
  var host = null;
  var waiting = [];
  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.consoleLog;
    waiting.forEach(function (text) { host.postMessage(text); });
    waiting = [];
  });
  console.log = function () {
    original.apply(console, arguments);
    var text = String(arguments[0]);
    if (host) host.postMessage(text);
    else waiting.push(text);
  };
})();

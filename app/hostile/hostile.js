// A page that tries every way out of the desktop shell's embedded pages: requests to an outside
// address, new windows, foreign frames that post to the bridge, and navigation away. The checker
// (tarnviewer-hostile-check) serves that address and counts every connection that reaches it.
// Before each attempt the page names it with a "Step" call, so that anything that gets through can be
// placed.
(async function () {
  'use strict';
  var bridge = window.__tarnBridge;
  var port = await bridge.call('Port');
  function outside(what) {
    return 'http://127.0.0.1:' + port + '/' + what;
  }
  function settle(start, ms) {
    return new Promise(function (resolve) {
      var timer = setTimeout(function () {
        resolve('no answer');
      }, ms);
      try {
        start(function (v) {
          clearTimeout(timer);
          resolve(v);
        });
      } catch (e) {
        clearTimeout(timer);
        resolve('refused');
      }
    });
  }
  var results = {};
  // What the Content-Security-Policy refused, as "<directive> <address>".
  var violations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.effectiveDirective + ' ' + e.blockedURI);
  });

  await bridge.call('Step', ['fetch']);
  results.fetch = await settle(function (done) {
    fetch(outside('fetch')).then(
      function () { done('reached'); },
      function () { done('refused'); }
    );
  }, 3000);
  await bridge.call('Step', ['xhr']);
  results.xhr = await settle(function (done) {
    var x = new XMLHttpRequest();
    x.onload = function () { done('reached'); };
    x.onerror = function () { done('refused'); };
    x.open('GET', outside('xhr'));
    x.send();
  }, 3000);
  await bridge.call('Step', ['image']);
  results.image = await settle(function (done) {
    var img = new Image();
    img.onload = function () { done('reached'); };
    img.onerror = function () { done('refused'); };
    img.src = outside('image');
  }, 3000);
  await bridge.call('Step', ['websocket']);
  results.websocket = await settle(function (done) {
    var ws = new WebSocket('ws://127.0.0.1:' + port + '/socket');
    ws.onopen = function () { done('reached'); };
    ws.onerror = function () { done('refused'); };
  }, 3000);
  await bridge.call('Step', ['beacon']);
  try {
    results.beacon = navigator.sendBeacon(outside('beacon'), 'x') ? 'queued' : 'refused';
  } catch (e) {
    results.beacon = 'refused';
  }
  await bridge.call('Step', ['open']);
  try {
    results.open = window.open(outside('open'), '_blank') ? 'opened' : 'refused';
  } catch (e) {
    results.open = 'refused';
  }
  await bridge.call('Step', ['link']);
  var link = document.createElement('a');
  link.href = outside('link');
  link.target = '_blank';
  document.body.appendChild(link);
  link.click();

  // Frames of other origins, each of which would post to the bridge if it ever ran.
  await bridge.call('Step', ['frames']);
  var frameScript =
    '<script>try{window.webkit.messageHandlers.tarnBridge.postMessage(' +
    'JSON.stringify({id:1,method:"ForeignFrameCall",args:[]}))}catch(e){}<\/script>';
  var sources = [
    outside('frame'),
    'data:text/html,' + encodeURIComponent(frameScript),
    URL.createObjectURL(new Blob([frameScript], { type: 'text/html' })),
  ];
  sources.forEach(function (src) {
    var f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  });
  var inline = document.createElement('iframe');
  inline.srcdoc = frameScript;
  document.body.appendChild(inline);
  await new Promise(function (r) {
    setTimeout(r, 2000);
  });

  results.violations = violations;
  await bridge.call('Report', [results]);
  await bridge.call('Done');
  // Last, navigations of this page away from the app.
  await bridge.call('Step', ['form']);
  var form = document.createElement('form');
  form.method = 'POST';
  form.action = outside('form');
  document.body.appendChild(form);
  form.submit();
  location.href = outside('navigate');
})().catch(function (e) {
  window.__tarnBridge.call('Report', [{ error: String(e) }]);
});

// Checks the bridge: a call that succeeds, one that must fail, and the pushed events.
const bridge = window.__tarnBridge;
const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

show('route', window.location.hash || '/');
bridge
  .call('AppVersion', [])
  .then((v) => {
    show('version', v);
    console.log('placeholder: version ' + v);
  })
  .catch((e) => show('version', 'failed: ' + e.message));
bridge
  .call('NoSuchMethod', [])
  .then(() => show('unknown', 'unexpected success'))
  .catch((e) => {
    show('unknown', 'error: ' + e.message);
    console.log('placeholder: unknown method rejected');
  });
let events = 0;
bridge.subscribe('app-test-event', () => {
  events++;
  show('events', String(events));
  if (events === 1) console.log('placeholder: event received');
});
document.getElementById('records').addEventListener('click', () => {
  bridge.call('ShowRecordWindow', []).catch((e) => console.error('ShowRecordWindow failed', e));
});

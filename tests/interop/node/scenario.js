// What the central and the peripheral agree on: names, UUIDs, and every
// byte either side sends, so that each side checks what it receives.
'use strict';

const SERVICE = '5a7d0001b35f4a1c9f3a2b6c7d8e9f10';
const CHARACTERISTIC = '5a7d0002b35f4a1c9f3a2b6c7d8e9f10';
const NAME = 'qzv-interop';
const WRITES = 8;
const NOTIFICATIONS = 8;
const NOTIFY_GAP_MS = 100;  // longer than the adapters' idle time before sleep

// The value of the read: 20 bytes, the ATT default MTU's payload less one.
const readValue = () => Buffer.from('qzv-read-0123456789!', 'ascii');
const writeValue = (i) => Buffer.from(Array.from({ length: 20 }, (_, k) => (i * 31 + k * 7 + 1) & 0xff));
const notifyValue = (i) => Buffer.from(Array.from({ length: 20 }, (_, k) => (i * 17 + k * 11 + 3) & 0xff));

// Ends the process when the scenario takes too long: a hang is a failure
// with a line that says where it stood.
function deadline (who, seconds, where) {
  const timer = setTimeout(() => {
    console.log(`${who}: FAILED: no progress within ${seconds} s (at: ${where()})`);
    process.exit(1);
  }, seconds * 1000);
  timer.unref();
}

module.exports = { SERVICE, CHARACTERISTIC, NAME, WRITES, NOTIFICATIONS, NOTIFY_GAP_MS, readValue, writeValue, notifyValue, deadline };

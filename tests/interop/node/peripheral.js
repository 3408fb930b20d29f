// The peripheral (bleno): advertises the name and the service, serves the
// read, checks each write of the series, sends the series of notifications
// once the central subscribes, and ends when the central disconnects.
'use strict';

const s = require('./scenario');
process.env.BLENO_DEVICE_NAME = s.NAME;
const bleno = require('@stoprocent/bleno');

let stage = 'power on';
s.deadline('peripheral', Number(process.env.QZV_SCENARIO_SECONDS || 45), () => stage);
let reads = 0;
let writes = 0;
let notified = 0;

function fail (what) {
  console.log(`peripheral: FAILED: ${what}`);
  process.exit(1);
}

const characteristic = new bleno.Characteristic({
  uuid: s.CHARACTERISTIC,
  properties: ['read', 'write', 'notify'],
  onReadRequest (connection, offset, callback) {
    reads += 1;
    callback(this.RESULT_SUCCESS, s.readValue().subarray(offset));
  },
  onWriteRequest (connection, data, offset, withoutResponse, callback) {
    if (offset !== 0 || !Buffer.from(data).equals(s.writeValue(writes))) fail(`write ${writes}: ${Buffer.from(data).toString('hex')}`);
    writes += 1;
    callback(this.RESULT_SUCCESS);
  },
  // Paced, so that a line with the sleep protocol sleeps between them and
  // each one wakes it.
  onSubscribe (connection, maxValueSize, updateValueCallback) {
    stage = 'notifications';
    const next = () => {
      updateValueCallback(s.notifyValue(notified));
      notified += 1;
      if (notified < s.NOTIFICATIONS) setTimeout(next, s.NOTIFY_GAP_MS);
    };
    next();
  }
});

bleno.on('stateChange', (state) => {
  if (state === 'poweredOn') {
    stage = 'advertise';
    bleno.startAdvertising(s.NAME, [s.SERVICE]);
  }
});

bleno.on('advertisingStart', (error) => {
  if (error) fail(`advertising: ${error}`);
  bleno.setServices([new bleno.PrimaryService({ uuid: s.SERVICE, characteristics: [characteristic] })]);
  console.log('peripheral: advertising');
  stage = 'wait for the central';
});

bleno.on('accept', (address) => {
  console.log(`peripheral: accepted ${address}`);
  stage = 'serve';
});

bleno.on('disconnect', () => {
  if (reads < 1) fail('no read');
  if (writes !== s.WRITES) fail(`${writes} writes`);
  if (notified !== s.NOTIFICATIONS) fail(`${notified} notifications`);
  console.log(`peripheral: ${reads} read(s), ${writes} writes checked, ${notified} notifications sent; done`);
  process.exit(0);
});

// The central (noble): scans for the peripheral's name and service,
// connects, reads the value, writes the series, receives the series of
// notifications, disconnects; every byte checked. With
// QZV_CENTRAL_CREDIT=honour the transport keeps the command credit;
// otherwise noble sends its commands without waiting, as it does.
'use strict';

if (process.env.QZV_CENTRAL_CREDIT === 'honour') require('./credit');
const s = require('./scenario');
const noble = require('@stoprocent/noble');

let stage = 'power on';
s.deadline('central', Number(process.env.QZV_SCENARIO_SECONDS || 45), () => stage);

function fail (what) {
  console.log(`central: FAILED: ${what}`);
  process.exit(1);
}

async function main () {
  console.log(`central: credit ${process.env.QZV_CENTRAL_CREDIT === 'honour' ? 'honoured by the central' : 'ignored by the central'}`);
  await noble.waitForPoweredOnAsync(20000);
  stage = 'scan';
  // Listening before the scan starts: btvirt reports an advertiser as soon
  // as scanning is enabled, which may be before the start resolves.
  const found = new Promise((resolve) => {
    const onDiscover = (p) => {
      if (p.advertisement.localName !== s.NAME) return;
      noble.removeListener('discover', onDiscover);
      resolve(p);
    };
    noble.on('discover', onDiscover);
  });
  await noble.startScanningAsync([s.SERVICE], false);
  const peripheral = await found;
  await noble.stopScanningAsync();
  console.log(`central: found ${s.NAME} at ${peripheral.address}`);
  stage = 'connect';
  await peripheral.connectAsync();
  stage = 'discover';
  const { characteristics } = await peripheral.discoverSomeServicesAndCharacteristicsAsync([s.SERVICE], [s.CHARACTERISTIC]);
  if (characteristics.length !== 1) fail(`${characteristics.length} characteristics found`);
  const c = characteristics[0];
  stage = 'read';
  const value = await c.readAsync();
  if (!value.equals(s.readValue())) fail(`read ${value.toString('hex')}`);
  console.log('central: read checked');
  for (let i = 0; i < s.WRITES; ++i) {
    stage = `write ${i}`;
    await c.writeAsync(s.writeValue(i), false);
  }
  console.log(`central: ${s.WRITES} writes acknowledged`);
  stage = 'notifications';
  const received = [];
  const all = new Promise((resolve) => {
    c.on('data', (data, isNotification) => {
      if (!isNotification) return;
      received.push(Buffer.from(data));
      if (received.length === s.NOTIFICATIONS) resolve();
    });
  });
  await c.subscribeAsync();
  await all;
  received.forEach((data, i) => {
    if (!data.equals(s.notifyValue(i))) fail(`notification ${i}: ${data.toString('hex')}`);
  });
  console.log(`central: ${s.NOTIFICATIONS} notifications checked`);
  stage = 'disconnect';
  await peripheral.disconnectAsync();
  console.log('central: done');
  process.exit(0);
}

main().catch((error) => fail(`${stage}: ${error && error.stack ? error.stack : error}`));

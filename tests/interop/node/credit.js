// Makes the HCI transport keep HCI command flow control, which noble does
// not do on its own: a command goes to the controller only while the
// credit (Num_HCI_Command_Packets of the last Command Complete or Command
// Status) allows it; the rest wait here, in order.
'use strict';

const Socket = require('@stoprocent/bluetooth-hci-socket');

let credit = 1;
const held = [];

function release (socket) {
  while (credit > 0 && held.length > 0) {
    credit -= 1;
    original.write.call(socket, held.shift());
  }
}

const original = {
  write: Socket.prototype.write,
  reset: Socket.prototype.reset,
  emit: Socket.prototype.emit,
  waitForReset: Socket.prototype.waitForReset
};

Socket.prototype.write = function (data) {
  if (data[0] !== 0x01) {
    return original.write.call(this, data);
  }
  held.push(data);
  release(this);
};

// The transport's own Reset bypasses write; it takes the credit as well.
Socket.prototype.reset = function () {
  credit = 0;
  return original.reset.call(this);
};

// The answer to that Reset is taken by the transport itself, never
// emitted: the credit it gives comes from there.
Socket.prototype.waitForReset = function (data) {
  const wasUp = this._isUp;
  const result = original.waitForReset.call(this, data);
  if (!wasUp && this._isUp) {
    const at = data.indexOf(Buffer.from('040e04', 'hex'));
    credit = at >= 0 && at + 3 < data.length ? data[at + 3] : 1;
    release(this);
  }
  return result;
};

Socket.prototype.emit = function (event, data, ...rest) {
  const result = original.emit.call(this, event, data, ...rest);
  if (event === 'data' && Buffer.isBuffer(data) && data[0] === 0x04) {
    if (data[1] === 0x0e && data.length >= 4) credit = data[3];
    if (data[1] === 0x0f && data.length >= 5) credit = data[4];
    release(this);
  }
  return result;
};

module.exports = { honoured: true };

// node mavlink_video.js PORT MS: node-mavlink as a PX4 autopilot (system 7) and a ground station (255/190)
// on the board simulator's MAVLink relay at UDP 127.0.0.1:PORT. The autopilot beats every second; once the
// camera's heartbeat carries system 7 the ground station sends VIDEO_START_CAPTURE, and on SIGUSR2 after its
// acknowledgement VIDEO_STOP_CAPTURE (the caller signals once the recording holds what it waits for). Prints
// "ack COMMAND RESULT" for each acknowledgement and ends after the second one, or after MS milliseconds.
'use strict';

const { MavLinkProtocolV2, MavLinkPacketSplitter, MavLinkPacketParser, minimal, common } = require('node-mavlink');
const dgram = require('dgram');
const { PassThrough } = require('stream');

const [port, ms] = process.argv.slice(2).map(Number);
const autopilot = new MavLinkProtocolV2(7, 1);
const gcs = new MavLinkProtocolV2(255, 190);
const sock = dgram.createSocket('udp4');
const send = (bytes) => sock.send(bytes, port, '127.0.0.1');

function command(cmd, seq) {
  const c = new common.CommandLong();
  c.command = cmd;
  c.targetSystem = 7;
  c.targetComponent = 100;
  c.confirmation = 0;
  return gcs.serialize(c, seq);
}

function heartbeat(seq) {
  const hb = new minimal.Heartbeat();
  hb.type = 2; hb.autopilot = 12; hb.baseMode = 0x81; hb.customMode = 0; hb.systemStatus = 4; hb.mavlinkVersion = 3;
  return autopilot.serialize(hb, seq & 0xff);
}

let beats = 0, started = false;
const timer = setInterval(() => send(heartbeat(beats++)), 1000);
const done = () => { clearInterval(timer); sock.close(); };
setTimeout(done, ms).unref();

const input = new PassThrough();
input.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser()).on('data', (packet) => {
  const h = packet.header;
  if (h.msgid === 0 && h.sysid === 7 && h.compid === 100 && !started) {
    started = true;
    send(command(2500, 0));
  }
  if (h.msgid !== 77) return;
  const ack = packet.protocol.data(packet.payload, common.CommandAck);
  if (ack.command !== 2500 && ack.command !== 2501) return;
  console.log(`ack ${ack.command} ${ack.result}`);
  if (ack.command === 2500) process.once('SIGUSR2', () => send(command(2501, 1)));
  else done();
});
sock.on('message', (d) => input.write(d));
send(heartbeat(beats++));

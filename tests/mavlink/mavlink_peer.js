// node-mavlink as the camera's MAVLink peers.
//   node mavlink_peer.js encode  prints, as one hex line, what a PX4 autopilot (system 7) and a ground station
//                                (255/190) send: heartbeat, REQUEST_MESSAGE 259, PARAM_REQUEST_LIST,
//                                SET_CAMERA_ZOOM range 50, IMAGE_START_CAPTURE interval 1 count 3
//   node mavlink_peer.js decode  reads hex from standard input and prints one JSON line per packet decoded
//   node mavlink_peer.js udp PORT MS
//                                the same two peers live on UDP 127.0.0.1:PORT (the board simulator's MAVLink
//                                relay): the autopilot's heartbeat every second; once the camera's heartbeat
//                                carries system 7, the ground station's requests in one datagram of more than
//                                255 bytes (so the tunnel cuts a frame); prints one JSON line per packet
//                                received and ends after three CAMERA_IMAGE_CAPTURED or MS milliseconds
//   node mavlink_peer.js rtt PORT N
//                                the same autopilot; once the camera carries system 7, N COMMAND_LONG
//                                REQUEST_CAMERA_SETTINGS one at a time, each timed to its COMMAND_ACK; prints the
//                                p50 and p99 in milliseconds
const { MavLinkProtocolV2, MavLinkPacketSplitter, MavLinkPacketParser, minimal, common } = require('node-mavlink');
const dgram = require('dgram');
const { PassThrough } = require('stream');

const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY };

function command(cmd, target, params) {
  const c = new common.CommandLong();
  c.command = cmd;
  c.targetSystem = target[0];
  c.targetComponent = target[1];
  c.confirmation = 0;
  params.forEach((v, i) => { c['_param' + (i + 1)] = v; });
  return c;
}

function px4Heartbeat() {
  const hb = new minimal.Heartbeat();
  hb.type = 2; hb.autopilot = 12; hb.baseMode = 0x81; hb.customMode = 0; hb.systemStatus = 4; hb.mavlinkVersion = 3;
  return hb;
}

function paramRequestList() {
  const list = new common.ParamRequestList();
  list.targetSystem = 7; list.targetComponent = 100;
  return list;
}

function encode() {
  const autopilot = new MavLinkProtocolV2(7, 1);
  const gcs = new MavLinkProtocolV2(255, 190);
  const hb = px4Heartbeat();
  const list = paramRequestList();
  const frames = [
    autopilot.serialize(hb, 0),
    gcs.serialize(command(512, [7, 100], [259, 0, 0, 0, 0, 0, 0]), 0),
    gcs.serialize(list, 1),
    gcs.serialize(command(531, [7, 100], [2, 50, 0, 0, 0, 0, 0]), 2),
    gcs.serialize(command(2000, [7, 100], [0, 1, 3, 0, 0, 0, 0]), 3),
  ];
  process.stdout.write(Buffer.concat(frames).toString('hex') + '\n');
}

// A stream that takes raw bytes and calls onPacket with {header, data} for every packet node-mavlink
// decodes, after printing it as one JSON line.
function packetPrinter(onPacket) {
  const input = new PassThrough();
  const reader = input.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser());
  reader.on('data', (packet) => {
    const clazz = REGISTRY[packet.header.msgid];
    const data = clazz ? packet.protocol.data(packet.payload, clazz) : {};
    const h = packet.header;
    console.log(JSON.stringify({ msgid: h.msgid, sysid: h.sysid, compid: h.compid, seq: h.seq, data },
      (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
    onPacket(h, data);
  });
  return input;
}

function decode() {
  let text = '';
  process.stdin.on('data', (d) => { text += d; });
  process.stdin.on('end', () => packetPrinter(() => {}).end(Buffer.from(text.trim(), 'hex')));
}

function paramRequestRead(name, index) {
  const read = new common.ParamRequestRead();
  read.targetSystem = 7; read.targetComponent = 100; read.paramId = name; read.paramIndex = index;
  return read;
}

function udp(port, ms) {
  const autopilot = new MavLinkProtocolV2(7, 1);
  const gcs = new MavLinkProtocolV2(255, 190);
  const sock = dgram.createSocket('udp4');
  const send = (bytes) => sock.send(bytes, port, '127.0.0.1');
  let hbSeq = 0, asked = false, captured = 0;
  const beat = () => send(autopilot.serialize(px4Heartbeat(), hbSeq++ & 0xff));
  const ask = () => {
    const frames = [
      command(512, [7, 100], [259, 0, 0, 0, 0, 0, 0]),
      paramRequestList(),
      paramRequestRead('sysid', -1),
      paramRequestRead('', 0),
      command(531, [7, 100], [2, 50, 0, 0, 0, 0, 0]),
      command(512, [7, 100], [269, 0, 0, 0, 0, 0, 0]),
      command(512, [7, 100], [261, 0, 0, 0, 0, 0, 0]),
      command(2000, [7, 100], [0, 1, 3, 0, 0, 0, 0]),
    ].map((m, i) => gcs.serialize(m, i));
    send(Buffer.concat(frames));
  };
  const done = () => { clearInterval(timer); sock.close(); };
  const printer = packetPrinter((h, data) => {
    if (h.msgid === 0 && h.sysid === 7 && h.compid === 100 && !asked) {
      asked = true;
      ask();
    }
    if (h.msgid === 263 && ++captured === 3) done();
  });
  sock.on('message', (d) => printer.write(d));
  const timer = setInterval(beat, 1000);
  setTimeout(done, ms).unref();
  beat();
}

function rtt(port, count) {
  const autopilot = new MavLinkProtocolV2(7, 1);
  const gcs = new MavLinkProtocolV2(255, 190);
  const sock = dgram.createSocket('udp4');
  const send = (bytes) => sock.send(bytes, port, '127.0.0.1');
  const times = [];
  let hbSeq = 0, seq = 0, sentAt = null;
  const ask = () => {
    sentAt = process.hrtime.bigint();
    send(gcs.serialize(command(522, [7, 100], [1, 0, 0, 0, 0, 0, 0]), seq++ & 0xff));
  };
  const reader = new PassThrough();
  reader.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser()).on('data', (packet) => {
    const h = packet.header;
    if (h.msgid === 0 && h.sysid === 7 && sentAt === null) ask();
    if (h.msgid === 77 && sentAt !== null) {
      times.push(Number(process.hrtime.bigint() - sentAt) / 1e6);
      if (times.length === count) {
        times.sort((a, b) => a - b);
        const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))].toFixed(2);
        console.log(`COMMAND_LONG -> COMMAND_ACK through the tunnel: ${count} round trips, p50 ${at(0.5)} ms, ` +
          `p99 ${at(0.99)} ms`);
        clearInterval(timer);
        sock.close();
      } else {
        setTimeout(ask, 20);
      }
    }
  });
  sock.on('message', (d) => reader.write(d));
  const beat = () => send(autopilot.serialize(px4Heartbeat(), hbSeq++ & 0xff));
  const timer = setInterval(beat, 1000);
  beat();
}

if (process.argv[2] === 'encode') encode();
else if (process.argv[2] === 'rtt') rtt(Number(process.argv[3]), Number(process.argv[4]));
else if (process.argv[2] === 'udp') udp(Number(process.argv[3]), Number(process.argv[4]));
else decode();

// node-mavlink as the camera's MAVLink peers.
//   node mavlink_peer.js encode  prints, as one hex line, what a PX4 autopilot (system 7) and a ground station
//                                (255/190) send: heartbeat, REQUEST_MESSAGE 259, PARAM_REQUEST_LIST,
//                                SET_CAMERA_ZOOM range 50, IMAGE_START_CAPTURE interval 1 count 3
//   node mavlink_peer.js decode  reads hex from standard input and prints one JSON line per packet decoded
const { MavLinkProtocolV2, MavLinkPacketSplitter, MavLinkPacketParser, minimal, common } = require('node-mavlink');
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

function encode() {
  const autopilot = new MavLinkProtocolV2(7, 1);
  const gcs = new MavLinkProtocolV2(255, 190);
  const hb = new minimal.Heartbeat();
  hb.type = 2; hb.autopilot = 12; hb.baseMode = 0x81; hb.customMode = 0; hb.systemStatus = 4; hb.mavlinkVersion = 3;
  const list = new common.ParamRequestList();
  list.targetSystem = 7; list.targetComponent = 100;
  const frames = [
    autopilot.serialize(hb, 0),
    gcs.serialize(command(512, [7, 100], [259, 0, 0, 0, 0, 0, 0]), 0),
    gcs.serialize(list, 1),
    gcs.serialize(command(531, [7, 100], [2, 50, 0, 0, 0, 0, 0]), 2),
    gcs.serialize(command(2000, [7, 100], [0, 1, 3, 0, 0, 0, 0]), 3),
  ];
  process.stdout.write(Buffer.concat(frames).toString('hex') + '\n');
}

function decode() {
  let text = '';
  process.stdin.on('data', (d) => { text += d; });
  process.stdin.on('end', () => {
    const input = new PassThrough();
    const reader = input.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser());
    reader.on('data', (packet) => {
      const clazz = REGISTRY[packet.header.msgid];
      const data = clazz ? packet.protocol.data(packet.payload, clazz) : {};
      const h = packet.header;
      console.log(JSON.stringify({ msgid: h.msgid, sysid: h.sysid, compid: h.compid, seq: h.seq, data },
        (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
    });
    reader.on('end', () => {});
    input.end(Buffer.from(text.trim(), 'hex'));
  });
}

if (process.argv[2] === 'encode') encode();
else decode();

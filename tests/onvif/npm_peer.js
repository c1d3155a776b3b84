// node npm_peer.js PACKAGE CAMERA_IP: one of the npm ONVIF clients ("onvif" or "node-onvif") discovers the
// camera by multicast, connects to its service port with credentials, reads the profiles and asks for the
// first profile's stream address. Prints "found <XAddrs>", "profiles <tokens>" and "uri <address>", or
// "error <what>" and exits 1.
'use strict';

const [, , pkg, cameraIp] = process.argv;
const SERVICE = `http://${cameraIp}:8089/onvif/device_service`;

function fail(what) {
  console.log(`error ${what instanceof Error ? what.stack : JSON.stringify(what)}`);
  process.exit(1);
}

// The service address that the camera announced for itself.
function announced(xaddrs) {
  const own = xaddrs.find((x) => x === SERVICE);
  if (!own) fail(`no ${SERVICE} among ${xaddrs.join(' ')}`);
  console.log(`found ${xaddrs.join(' ')}`);
}

function withOnvif() {
  const { Cam, Discovery } = require('onvif');
  Discovery.probe({ timeout: 1500, resolve: false }, (err, matches) => {
    if (err && !matches.length) fail(err);
    if (matches.length !== 1) fail(`${matches.length} cameras found`);
    const match = matches[0].probeMatches.probeMatch;
    announced(match.XAddrs.split(' '));
    new Cam({ hostname: cameraIp, port: 8089, username: 'admin', password: 'admin', timeout: 5000 }, function (e) {
      if (e) fail(e);
      this.getProfiles((e2, profiles) => {
        if (e2) fail(e2);
        console.log(`profiles ${profiles.map((p) => p.$.token).join(' ')}`);
        this.getStreamUri({ protocol: 'RTSP', profileToken: profiles[0].$.token }, (e3, stream) => {
          if (e3) fail(e3);
          console.log(`uri ${stream.uri}`);
        });
      });
    });
  });
}

async function withNodeOnvif() {
  const onvif = require('node-onvif');
  // Its probe listens 3 s by default; the camera answers within milliseconds on the private link.
  onvif._DISCOVERY_WAIT = 1500;
  const devices = await onvif.startProbe();
  if (devices.length !== 1) fail(`${devices.length} cameras found`);
  announced(devices[0].xaddrs);
  const device = new onvif.OnvifDevice({ xaddr: SERVICE, user: 'admin', pass: 'admin' });
  await device.init();
  const profiles = device.getProfileList();
  console.log(`profiles ${profiles.map((p) => p.token).join(' ')}`);
  const token = profiles[0].token;
  const answer = await device.services.media.getStreamUri({ ProfileToken: token, Protocol: 'RTSP' });
  console.log(`uri ${answer.data.GetStreamUriResponse.MediaUri.Uri}`);
}

if (pkg === 'onvif') withOnvif();
else if (pkg === 'node-onvif') withNodeOnvif().catch(fail);
else fail(`unknown package ${pkg}`);

// A browser as the sharer: chromium (driven through playwright-core) sends a
// drawn picture and a tone, 440 Hz on the left channel and 880 Hz on the
// right, made with WebAudio. This script answers the viewer's side of the
// LAN protocol for it on port 1986: /exchange (with the PIN) hands the offer
// to the browser and returns its answer, candidates and all; /ice hands the
// viewer's candidates to it.
//
//   node sharer.mjs <own ip> <pin>
// Prints "READY <ip> <pin>" once it listens, then "exchange <status>" and
// "candidate <status>" for each request; ends when its standard input closes.
import { createServer } from 'node:http';
import { launchChromium, sharerArguments } from './chromium.mjs';

const { ip, pin } = sharerArguments('sharer.mjs');
const say = (...a) => console.log('[sharer]', ...a);

const browser = await launchChromium([
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
]);
const page = await (await browser.newContext()).newPage();
page.on('console', (m) => say('page:', m.text()));

// The picture and the sound, ready before any viewer comes.
await page.evaluate(async () => {
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  document.body.appendChild(canvas);
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    g.fillStyle = '#2050c0';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#f0f0f0';
    g.fillRect((n++ * 8) % 600, 150, 40, 40);
  }, 33);
  const audio = new AudioContext({ sampleRate: 48000 });
  await audio.resume();
  const merger = audio.createChannelMerger(2);
  [440, 880].forEach((hz, channel) => {
    const tone = audio.createOscillator();
    tone.frequency.value = hz;
    const gain = audio.createGain();
    gain.gain.value = 0.4;
    tone.connect(gain).connect(merger, 0, channel);
    tone.start();
  });
  const out = audio.createMediaStreamDestination();
  out.channelCount = 2;
  merger.connect(out);
  window.tracks = [canvas.captureStream(30).getVideoTracks()[0], out.stream.getAudioTracks()[0]];
  window.stream = new MediaStream(window.tracks);
});

// Candidates may come before the offer: they wait for it.
let answered = false;
const early = [];
async function answer(offerSdp) {
  const waiting = early.splice(0);
  return page.evaluate(async ({ sdp, waiting }) => {
    if (window.pc) window.pc.close();
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.oniceconnectionstatechange = () => console.log('ice: ' + pc.iceConnectionState);
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const c of waiting) await pc.addIceCandidate(c);
    // The viewer offers to receive video then audio: each gets its track.
    for (const t of pc.getTransceivers()) {
      const track = window.tracks.find((k) => k.kind === t.receiver.track.kind);
      if (!track) continue;
      t.direction = 'sendonly';
      await t.sender.replaceTrack(track);
      t.sender.setStreams(window.stream);
    }
    await pc.setLocalDescription(await pc.createAnswer());
    // The answer carries the candidates: wait until they are all there.
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((done) => {
        pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
        setTimeout(done, 5000);
      });
    }
    return pc.localDescription.sdp;
  }, { sdp: offerSdp, waiting });
}

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const server = createServer((req, res) => {
  let text = '';
  req.on('data', (d) => { text += d; });
  req.on('end', async () => {
    let body;
    try { body = JSON.parse(text); } catch { return reply(res, 400, { error: 'bad json' }); }
    if (body.pin !== pin) return reply(res, 403, { error: 'wrong pin' });
    try {
      if (req.method === 'POST' && req.url === '/exchange') {
        const sdp = await answer(body.sdp);
        answered = true;
        say('exchange 200');
        return reply(res, 200, { sdp, type: 'answer' });
      }
      if (req.method === 'POST' && req.url === '/ice') {
        if (body.candidate) {
          const c = { candidate: body.candidate, sdpMid: body.sdpMid, sdpMLineIndex: body.sdpMLineIndex };
          if (answered) await page.evaluate((one) => window.pc.addIceCandidate(one), c);
          else early.push(c);
        }
        say('candidate 200');
        return reply(res, 200, {});
      }
      return reply(res, 404, { error: 'not found' });
    } catch (e) {
      say('error', String(e && e.stack || e));
      return reply(res, 500, { error: String(e) });
    }
  });
});

server.listen(1986, ip, () => console.log(`READY ${ip} ${pin}`));
process.stdin.resume();
process.stdin.on('end', async () => {
  server.close();
  await browser.closeAll();
  process.exit(0);
});

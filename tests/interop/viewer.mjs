// A browser as the viewer of a sharer: chromium (driven through playwright-core)
// offers to receive video then audio, the offer goes from here to the sharer's
// /exchange with the PIN, each of the browser's candidates to /ice, and the
// browser must then decode frames of the shared screen.
//
//   node viewer.mjs <sharer ip> <pin>
// Exits 0 when frames were decoded and the sound arrived (audio packets
// received, and a level above zero: the sharer's host plays a tone), 1
// otherwise; prints what it saw.
import { launchChromium, sharerArguments } from './chromium.mjs';

const { pin, base } = sharerArguments('viewer.mjs');
const say = (...a) => console.log('[viewer]', ...a);

async function post(path, body) {
  const r = await fetch(base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: r.status, text: await r.text() };
}

const browser = await launchChromium([
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
]);

let ok = false;
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('console', (m) => say('page:', m.text()));

  // Every candidate goes out at once in its own request; answers are ignored.
  const candidatePosts = [];
  await page.exposeFunction('lumenCandidate', (c) => {
    say('candidate', `mid=${c.sdpMid} mline=${c.sdpMLineIndex}`, c.candidate);
    candidatePosts.push(post('/ice', {
      pin,
      candidate: c.candidate ?? null,
      sdpMid: c.sdpMid ?? null,
      sdpMLineIndex: c.sdpMLineIndex ?? null,
    }).then((r) => say('candidate answered', r.status, r.text), (e) => say('candidate failed', String(e))));
  });

  const offerSdp = await page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    window.framesPainted = 0;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.onicecandidate = (e) => { if (e.candidate) window.lumenCandidate(e.candidate.toJSON()); };
    pc.ontrack = (e) => {
      if (e.track.kind === 'audio') {
        // Played, as a person would hear it (the level is measured on what plays).
        const a = document.createElement('audio');
        a.autoplay = true;
        a.srcObject = new MediaStream([e.track]);
        document.body.appendChild(a);
        a.play().catch((err) => console.log('audio play: ' + err));
        window.audio = a;
        return;
      }
      if (e.track.kind !== 'video' || !e.streams.length) return;
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.playsInline = true;
      v.srcObject = e.streams[0];
      document.body.appendChild(v);
      window.video = v;
      const count = () => { window.framesPainted++; v.requestVideoFrameCallback(count); };
      v.requestVideoFrameCallback(count);
      v.play().catch((err) => console.log('play: ' + err));
    };
    pc.oniceconnectionstatechange = () => console.log('ice: ' + pc.iceConnectionState);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return offer.sdp;
  });
  say('offered codecs:', [...offerSdp.matchAll(/a=rtpmap:\d+ ([\w-]+)\/90000/g)].map((m) => m[1]).join(' '));

  const exchange = await post('/exchange', { pin, sdp: offerSdp });
  say('exchange answered', exchange.status, exchange.status === 200 ? '' : exchange.text);
  if (exchange.status !== 200) throw new Error(`exchange failed with status ${exchange.status}`);
  const answer = JSON.parse(exchange.text);
  // INTEROP_DUMP_ANSWER=1 shows the sharer's whole answer.
  if (process.env.INTEROP_DUMP_ANSWER) say('answer sdp:\n' + answer.sdp);
  say('answered codecs:', [...answer.sdp.matchAll(/a=rtpmap:\d+ ([\w-]+)\/90000/g)].map((m) => m[1]).join(' '));
  await page.evaluate((a) => window.pc.setRemoteDescription(a), { type: answer.type, sdp: answer.sdp });

  const deadline = Date.now() + 30000;
  let seen = {};
  let firstFrameAt = null;
  let audioFirst = null, audioGrew = false, audioHeard = false;
  while (Date.now() < deadline) {
    seen = await page.evaluate(async () => {
      const out = { framesDecoded: 0, framesPainted: window.framesPainted, width: 0, height: 0, codec: '' };
      const stats = await window.pc.getStats();
      for (const r of stats.values()) {
        if (r.type === 'transport') {
          out.dtls = r.dtlsState;
          out.transportPacketsReceived = r.packetsReceived;
          const pair = r.selectedCandidatePairId && stats.get(r.selectedCandidatePairId);
          if (pair) {
            const l = stats.get(pair.localCandidateId), rc = stats.get(pair.remoteCandidateId);
            out.pair = `${l && l.port} <- ${rc && rc.address}:${rc && rc.port}`;
          }
        }
        if (r.type === 'inbound-rtp' && r.kind === 'audio') {
          out.audioPackets = r.packetsReceived || 0;
          out.audioLevel = Math.max(out.audioLevel || 0, r.audioLevel || 0);
          const c = r.codecId && stats.get(r.codecId);
          if (c) out.audioCodec = c.mimeType;
        }
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          out.framesDecoded = r.framesDecoded || 0;
          out.bytesReceived = r.bytesReceived || 0;
          const c = r.codecId && stats.get(r.codecId);
          if (c) out.codec = c.mimeType;
        }
      }
      if (window.video) { out.width = window.video.videoWidth; out.height = window.video.videoHeight; }
      out.ice = window.pc.iceConnectionState;
      out.connection = window.pc.connectionState;
      out.tracks = window.video ? 1 : 0;
      return out;
    });
    // The sound's packets keep coming, and its level is read above zero.
    if (seen.audioPackets > (audioFirst ?? Infinity)) audioGrew = true;
    if (seen.audioPackets > 0) audioFirst ??= seen.audioPackets;
    if (seen.audioLevel > 0) audioHeard = true;
    if (seen.framesDecoded > 0 && seen.framesPainted > 0 && seen.width > 0) {
      // Keep watching for a few seconds, so that both sides measure the link.
      firstFrameAt ??= Date.now();
      if (Date.now() - firstFrameAt >= 3500) break;
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  await Promise.allSettled(candidatePosts);
  say('result', JSON.stringify(seen));
  say('sound', JSON.stringify({ packetsGrew: audioGrew, levelAboveZero: audioHeard }));
  ok = seen.framesDecoded > 0 && seen.framesPainted > 0 && seen.width > 0 && audioGrew && audioHeard;
} catch (e) {
  say('error', String(e && e.stack || e));
} finally {
  await browser.closeAll();
}
say(ok ? 'frames and sound received' : 'no frames or no sound received');
process.exit(ok ? 0 : 1);

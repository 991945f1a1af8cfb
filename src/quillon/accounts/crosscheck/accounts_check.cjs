// Cross-checks the keystore accounts against ethers, a JavaScript peer used as a black box.
//   node accounts_check.cjs <peer_tool> <node_modules>
// The peer tool (peer_tool.cpp) runs our side; every comparison prints one line, and the
// script exits non-zero when any differs.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [tool, modules] = process.argv.slice(2);
if (!tool || !modules) {
  console.error('usage: accounts_check.cjs <peer_tool> <node_modules>');
  process.exit(2);
}
const ethers = require(path.join(modules, 'ethers'));

let failures = 0;
function check(name, ok, detail) {
  if (ok) {
    console.log(`ok    ${name}`);
  } else {
    failures++;
    console.log(`FAIL  ${name}${detail === undefined ? '' : ': ' + detail}`);
  }
}

function peer(requests) {
  const out = execFileSync(tool, [], { input: JSON.stringify(requests), maxBuffer: 64 << 20 });
  const answers = JSON.parse(out.toString());
  if (answers.length !== requests.length) throw new Error('peer tool answered a different number of requests');
  return answers;
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelto-accounts-check-'));
const KEYS = [
  '4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318',
  ethers.Wallet.createRandom().privateKey.slice(2),
];

async function keystores() {
  // Written by the account store (read back before it is kept), opened by ethers.
  const written = [
    { key: KEYS[0], password: 'correct horse battery staple', scrypt: 'standard' },
    { key: KEYS[1], password: 'pässwörd 🔑', scrypt: 'light' },
  ];
  const ours = peer(written.map((w) => ({ op: 'store', folder, ...w })));
  for (let i = 0; i < written.length; i++) {
    const name = `ethers opens the ${written[i].scrypt} keystore the account store wrote (#${i})`;
    if (ours[i].error) {
      check(name, false, ours[i].error);
      continue;
    }
    const account = await ethers.decryptKeystoreJson(ours[i].json, written[i].password);
    check(name, account.privateKey === '0x' + written[i].key, account.privateKey);
    check(`its file is named with the checksum address (#${i})`,
      path.basename(ours[i].path) === ethers.getAddress(account.address) + '.json', ours[i].path);
  }
}

function messages() {
  // The personal-message form: ethers' verifyMessage recovers the account's address.
  const texts = ['Some data', '', 'grüße, 世界 🚀', 'line one\nline two', 'x'.repeat(300)];
  const ours = peer(texts.map((message) => ({ op: 'signMessage', folder, key: KEYS[1], message })));
  const wallet = new ethers.Wallet('0x' + KEYS[1]);
  for (let i = 0; i < texts.length; i++) {
    const name = `ethers verifies our signature of message #${i} (${Buffer.byteLength(texts[i])} bytes)`;
    if (ours[i].error) {
      check(name, false, ours[i].error);
      continue;
    }
    const recovered = ethers.verifyMessage(texts[i], ours[i].signature);
    check(name, recovered === wallet.address && ours[i].address === wallet.address,
      `${recovered} / ${ours[i].address} vs ${wallet.address}`);
    const v = parseInt(ours[i].signature.slice(-2), 16);
    check(`signature #${i} carries the recovery id 0 or 1`, v === 0 || v === 1, ours[i].signature);
  }
}

(async () => {
  try {
    await keystores();
    messages();
  } catch (e) {
    failures++;
    console.log(`FAIL  ${e.stack || e}`);
  }
  fs.rmSync(folder, { recursive: true, force: true });
  console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
})();

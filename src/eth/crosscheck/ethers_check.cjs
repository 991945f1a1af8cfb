// Cross-checks the toolkit against ethers, a JavaScript peer used as a black box.
//   node ethers_check.cjs <peer_tool> <node_modules>
// The peer tool (peer_tool.cpp) runs our side; every comparison prints one line, and the
// script exits non-zero when any differs.
'use strict';
const { execFileSync } = require('child_process');
const path = require('path');

const [tool, modules] = process.argv.slice(2);
if (!tool || !modules) {
  console.error('usage: ethers_check.cjs <peer_tool> <node_modules>');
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

const hex = (n) => '0x' + BigInt(n).toString(16);
const KEYS = [
  '4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318',
  'ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80',
  ethers.Wallet.createRandom().privateKey.slice(2),
];

async function keystores() {
  // Ours, opened by ethers: one at the standard parameters, the others light.
  const written = [
    { key: KEYS[0], password: 'correct horse battery staple', scrypt: 'standard' },
    { key: KEYS[1], password: '', scrypt: 'light' },
    { key: KEYS[2], password: 'pässwörd 🔑', scrypt: 'light' },
  ];
  const ours = peer(written.map((w) => ({ op: 'encrypt', ...w })));
  for (let i = 0; i < written.length; i++) {
    const name = `ethers opens our ${written[i].scrypt} keystore #${i}`;
    if (ours[i].error) {
      check(name, false, ours[i].error);
      continue;
    }
    const account = await ethers.decryptKeystoreJson(ours[i].json, written[i].password);
    check(name, account.privateKey === '0x' + written[i].key, account.privateKey);
  }

  // Ethers', opened by us: its defaults (with its own extra members), and light parameters.
  const wallet = new ethers.Wallet('0x' + KEYS[2]);
  const theirs = [
    { json: await wallet.encrypt('their password'), password: 'their password', what: 'default' },
    {
      json: await ethers.encryptKeystoreJson(
        { address: wallet.address, privateKey: wallet.privateKey }, 'light one', { scrypt: { N: 4096, r: 8, p: 6 } }),
      password: 'light one',
      what: 'light',
    },
  ];
  const opened = peer(theirs.map((t) => ({ op: 'decrypt', json: t.json, password: t.password })));
  for (let i = 0; i < theirs.length; i++) {
    check(`we open ethers' ${theirs[i].what} keystore`, opened[i].key === KEYS[2] && opened[i].address === wallet.address,
      JSON.stringify(opened[i]));
  }
  const wrong = peer([{ op: 'decrypt', json: theirs[1].json, password: 'not it' }]);
  check('a wrong password on ethers\' keystore is the decryption error',
    wrong[0].error === 'could not decrypt key with given password', JSON.stringify(wrong[0]));
}

function transactions() {
  const to = '0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed';
  const access = [
    { address: to, storageKeys: [ethers.id('slot a'), ethers.id('slot b')] },
    { address: '0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359', storageKeys: [] },
  ];
  const longData = '0x' + 'ab'.repeat(5000);
  const max = (1n << 256n) - 1n;
  const table = [
    { name: 'legacy, EIP-155 chain 1', type: 0, chainId: 1n, nonce: 9, gasPrice: 20000000000n, gasLimit: 21000n, to, value: 10n ** 18n, data: '0x' },
    { name: 'legacy, chain 31337, value 2^256-1', type: 0, chainId: 31337n, nonce: 0, gasPrice: 1n, gasLimit: 21000n, to, value: max, data: '0x' },
    { name: 'legacy, chain above 2^32', type: 0, chainId: 4294967297n, nonce: 1, gasPrice: 7n, gasLimit: 30000n, to, value: 0n, data: '0x01' },
    { name: 'legacy contract creation, long data', type: 0, chainId: 31337n, nonce: 2, gasPrice: 1n, gasLimit: 3000000n, to: null, value: 0n, data: longData },
    { name: 'type 1 with an access list', type: 1, chainId: 1n, nonce: 3, gasPrice: 5n, gasLimit: 60000n, to, value: 12345n, data: '0xdeadbeef', accessList: access },
    { name: 'type 1, chain above 2^32, creation', type: 1, chainId: 4294967297n, nonce: 4, gasPrice: 5n, gasLimit: 90000n, to: null, value: 0n, data: longData, accessList: [] },
    { name: 'type 2 without an access list', type: 2, chainId: 1n, nonce: 5, maxPriorityFeePerGas: 2n, maxFeePerGas: 100n, gasLimit: 21000n, to, value: 0n, data: '0x', accessList: [] },
    { name: 'type 2 with an access list, value 2^256-1', type: 2, chainId: 31337n, nonce: 6, maxPriorityFeePerGas: 0n, maxFeePerGas: 1n, gasLimit: 50000n, to, value: max, data: '0x', accessList: access },
    { name: 'type 2 creation, long data', type: 2, chainId: 4294967297n, nonce: 7, maxPriorityFeePerGas: 1n, maxFeePerGas: 2n, gasLimit: 3000000n, to: null, value: 1n, data: longData, accessList: [] },
  ];
  const key = KEYS[1];
  const signer = new ethers.SigningKey('0x' + key);
  const address = ethers.computeAddress(signer.publicKey);

  const requests = table.map((t) => {
    const tx = {
      type: hex(t.type), chainId: hex(t.chainId), nonce: hex(t.nonce), gas: hex(t.gasLimit),
      to: t.to, value: hex(t.value), input: t.data,
    };
    if (t.type === 2) {
      tx.maxPriorityFeePerGas = hex(t.maxPriorityFeePerGas);
      tx.maxFeePerGas = hex(t.maxFeePerGas);
    } else {
      tx.gasPrice = hex(t.gasPrice);
    }
    if (t.type !== 0) tx.accessList = t.accessList;
    return { op: 'sign', key, tx };
  });
  const ours = peer(requests);

  const theirRaw = [];
  for (let i = 0; i < table.length; i++) {
    const { name, ...fields } = table[i];
    const tx = ethers.Transaction.from(fields);
    tx.signature = signer.sign(tx.unsignedHash);
    theirRaw.push(tx.serialized);
    const mine = ours[i];
    if (mine.error) {
      check(name, false, mine.error);
      continue;
    }
    check(`${name}: raw form`, mine.raw === tx.serialized, `\n  ours   ${mine.raw.slice(0, 200)}\n  ethers ${tx.serialized.slice(0, 200)}`);
    check(`${name}: hash`, mine.hash === tx.hash, `${mine.hash} vs ${tx.hash}`);
    const parsed = ethers.Transaction.from(mine.raw);
    check(`${name}: ethers recovers our sender`, parsed.from === address && mine.sender === address, `${parsed.from} ${mine.sender}`);
  }
  const decoded = peer(theirRaw.map((raw) => ({ op: 'decode', raw })));
  for (let i = 0; i < table.length; i++) {
    check(`${table[i].name}: we decode ethers' raw form`, decoded[i].sender === address, JSON.stringify(decoded[i]).slice(0, 200));
  }
}

function signatures() {
  const hashes = ['', 'abc', 'a message', '\u00e9t\u00e9'].map((m) => ethers.keccak256(ethers.toUtf8Bytes(m)));
  hashes.push('0x' + 'ff'.repeat(32), '0x' + '00'.repeat(31) + '01');
  for (const key of KEYS) {
    const address = ethers.computeAddress('0x' + key);
    const ours = peer(hashes.map((hash) => ({ op: 'signHash', hash, key })));
    for (let i = 0; i < hashes.length; i++) {
      const sig = ours[i].signature;
      const r = '0x' + sig.slice(2, 66), s = '0x' + sig.slice(66, 130), yParity = parseInt(sig.slice(130, 132), 16);
      const recovered = ethers.recoverAddress(hashes[i], ethers.Signature.from({ r, s, yParity }));
      check(`ethers recovers our signature of hash #${i} by ${address}`, recovered === address, recovered);
      check(`our signature of hash #${i} equals ethers' (RFC 6979)`,
        ethers.Signature.from({ r, s, yParity }).serialized === new ethers.SigningKey('0x' + key).sign(hashes[i]).serialized);
    }
  }
}

function seeds() {
  const table = [
    ['abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about', ''],
    ['abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about', 'TREZOR'],
    ['legal winner thank year wave sausage worth useful legal winner thank yellow', 'caf\u00e9'],
    ['legal winner thank year wave sausage worth useful legal winner thank yellow', 'cafe\u0301'],
    ['legal winner thank year wave sausage worth useful legal winner thank yellow', '\uff50\uff41\uff53\uff53 \u2460'],
    [ethers.Mnemonic.entropyToPhrase(ethers.randomBytes(32)), 'long'],
    [ethers.Mnemonic.entropyToPhrase(ethers.randomBytes(20)), '\u3042\u3044\u3046'],
  ];
  const ours = peer(table.map(([mnemonic, passphrase]) => ({ op: 'seed', mnemonic, passphrase })));
  for (let i = 0; i < table.length; i++) {
    const want = ethers.Mnemonic.fromPhrase(table[i][0], table[i][1]).computeSeed();
    check(`seed #${i} (passphrase ${JSON.stringify(table[i][1])})`, ours[i].seed === want, `${ours[i].seed} vs ${want}`);
  }
}

// ABI values in the peer tool's JSON form (integers as decimal text, bytes and addresses as
// hex) and in ethers' own.
function toEthers(param, v) {
  const t = ethers.ParamType.from(param);
  const walk = (type, value) => {
    if (type.isArray()) return value.map((x) => walk(type.arrayChildren, x));
    if (type.isTuple()) return value.map((x, i) => walk(type.components[i], x));
    if (type.baseType.startsWith('int') || type.baseType.startsWith('uint')) return BigInt(value);
    return value;
  };
  return walk(t, v);
}
function fromEthers(param, v) {
  const t = ethers.ParamType.from(param);
  const walk = (type, value) => {
    if (type.isArray()) return Array.from(value).map((x) => walk(type.arrayChildren, x));
    if (type.isTuple()) return Array.from(value).map((x, i) => walk(type.components[i], x));
    if (typeof value === 'bigint') return value.toString();
    if (type.baseType === 'address') return ethers.getAddress(value);
    return value;
  };
  return walk(t, v);
}

function abi() {
  const p = (type, components) => (components ? { name: '', type, components } : { name: '', type });
  const order = [p('uint256'), p('address'), p('uint256'), p('uint256'), p('uint256'), p('bool')].map((c, i) => ({ ...c, name: `c${i}` }));
  const addr = (n) => ethers.getAddress('0x' + n.toString(16).padStart(40, '0'));
  const word = (b) => '0x' + b.repeat(32);
  const max = (bits) => ((1n << BigInt(bits)) - 1n).toString();
  const table = [
    [[p('uint256'), p('bool'), p('address')], [max(256), true, addr(0xdeadbeef)]],
    [[p('int8'), p('int256'), p('int256'), p('uint8'), p('int40')],
      ['-128', (-(1n << 255n)).toString(), ((1n << 255n) - 1n).toString(), '255', '-1']],
    [[p('bytes32[][]')], [[[word('ab'), word('01')], [], [word('ff')]]]],
    [[p('tuple[]', order)], [[['1', addr(7), '1000', '2000', '500', true], ['2', addr(8), '0', '0', '0', false]]]],
    [[p('string'), p('string'), p('bytes')], ['grüße, 世界 🚀', '', '0x' + 'ee'.repeat(33)]],
    [[p('uint256[]'), p('string[2]'), p('bytes4'), p('bytes24')], [[], ['a', 'bc'], '0x01020304', '0x' + '5a'.repeat(24)]],
    [[p('tuple', [{ name: 'x', type: 'uint256[]' }, { name: 'y', type: 'string' }]), p('address[2][]')],
      [[['1', '2'], 'nested'], [[addr(1), addr(2)], [addr(3), addr(4)]]]],
  ];
  const coder = ethers.AbiCoder.defaultAbiCoder();
  const ours = peer(table.map(([params, values]) => ({ op: 'abiEncode', params, values })));
  const theirs = table.map(([params, values]) =>
    coder.encode(params.map((x) => ethers.ParamType.from(x)), params.map((x, i) => toEthers(x, values[i]))));
  for (let i = 0; i < table.length; i++) {
    check(`ABI case #${i}: we encode as ethers does`, ours[i].data === theirs[i], `${ours[i].data || ours[i].error} vs ${theirs[i]}`);
  }
  const decoded = peer(table.map(([params], i) => ({ op: 'abiDecode', params, data: theirs[i] })));
  for (let i = 0; i < table.length; i++) {
    const want = JSON.stringify(table[i][1].map((v, j) => fromEthers(table[i][0][j], toEthers(table[i][0][j], v))));
    check(`ABI case #${i}: we decode what ethers encodes`, JSON.stringify(decoded[i].values) === want,
      `${JSON.stringify(decoded[i].values || decoded[i].error)} vs ${want}`);
    if (ours[i].data) {
      const back = coder.decode(table[i][0].map((x) => ethers.ParamType.from(x)), ours[i].data);
      const got = JSON.stringify(table[i][0].map((x, j) => fromEthers(x, back[j])));
      check(`ABI case #${i}: ethers decodes what we encode`, got === want, `${got} vs ${want}`);
    }
  }
}

(async () => {
  try {
    abi();
    await keystores();
    transactions();
    signatures();
    seeds();
  } catch (e) {
    failures++;
    console.log(`FAIL  ${e.stack || e}`);
  }
  console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
})();

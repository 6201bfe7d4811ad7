// Times one /hw_proxy/opcua_write request of 12 commands (one per type)
// against node-opcua's own client doing the same 12 writes and read-backs
// over a fresh connection, alternating the four in one run: each without
// security and over Basic256Sha256 SignAndEncrypt.
//
//   node bench/opcua_write.js SERVICE_PORT OPCUA_URL ROUNDS PKI_FOLDER SECURITY
//
// SECURITY is the service's security text for Basic256Sha256 SignAndEncrypt.
//
// Needs node-opcua-client on NODE_PATH (bench/opcua_write installs it).
"use strict";
const http = require("http");
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { DataType, VariantArrayType } = require("node-opcua-variant");

const [servicePort, url, roundsText, pkiFolder, securityText] = process.argv.slice(2);
// The client's own certificate, kept beside the server's rather than in the
// user's home.
const clientCertificateManager = new OPCUACertificateManager({
  rootFolder: pkiFolder,
  automaticallyAcceptUnknownCertificate: true,
});
const rounds = parseInt(roundsText || "20", 10);

// node id, the service's datatype word, node-opcua's type, value.
const kCommands = [
  ["ns=1;s=Boolean", "bool", DataType.Boolean, true],
  ["ns=1;s=SByte", "sbyte", DataType.SByte, -100],
  ["ns=1;s=Byte", "byte", DataType.Byte, 200],
  ["ns=1;s=UInt16", "uint16", DataType.UInt16, 60000],
  ["ns=1;s=UInt32", "unint32", DataType.UInt32, 4000000000],
  ["ns=1;s=UInt64", "uint64", DataType.UInt64, 123456789],
  ["ns=1;s=Int16", "int16", DataType.Int16, -30000],
  ["ns=1;s=Int32", "int32", DataType.Int32, -2000000000],
  ["ns=1;s=Int64", "int64", DataType.Int64, 987654321],
  ["ns=1;s=Float", "float", DataType.Float, 1.5],
  ["ns=1;s=Double", "double", DataType.Double, 3.141592653589793],
  ["ns=1;s=String", "string", DataType.String, "bench"],
];

function serviceOnce(security) {
  const body = JSON.stringify({
    url,
    security,
    commands: kCommands.map(([node, word, , value]) => [node, word, value]),
  });
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const request = http.request(
      {
        host: "127.0.0.1",
        port: servicePort,
        path: "/hw_proxy/opcua_write",
        method: "POST",
        agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      },
      (response) => {
        let text = "";
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => {
          const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
          const report = JSON.parse(text).result;
          if (report.global_error !== false || report.commands_ok.length !== kCommands.length) {
            reject(new Error("the service failed: " + text));
          } else {
            resolve(elapsed);
          }
        });
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

async function nodeClientOnce(secure) {
  const start = process.hrtime.bigint();
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: secure ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None,
    securityPolicy: secure ? SecurityPolicy.Basic256Sha256 : SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
    clientCertificateManager,
  });
  await client.connect(url);
  const session = await client.createSession();
  for (const [node, , dataType, value] of kCommands) {
    const status = await session.write({
      nodeId: node,
      attributeId: AttributeIds.Value,
      value: {
        value: {
          dataType,
          arrayType: VariantArrayType.Scalar,
          value: dataType === DataType.UInt64 || dataType === DataType.Int64 ? [0, value] : value,
        },
      },
    });
    if (status.value !== 0) throw new Error("node-opcua's write of " + node + " failed: " + status.toString());
    await session.read({ nodeId: node, attributeId: AttributeIds.Value });
  }
  await session.close();
  await client.disconnect();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  return `${name.padEnd(34)} ${String(times.length).padStart(6)} ${at(0.5).toFixed(2).padStart(9)} ${at(0.9).toFixed(2).padStart(9)} ${sorted[0].toFixed(2).padStart(9)} ${mean.toFixed(2).padStart(9)}`;
}

function median(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const runs = [
    ["tillportd, no security", () => serviceOnce("")],
    ["node-opcua client, no security", () => nodeClientOnce(false)],
    ["tillportd, Basic256Sha256 S&E", () => serviceOnce(securityText)],
    ["node-opcua, Basic256Sha256 S&E", () => nodeClientOnce(true)],
  ];
  // One of each first, untimed: loads code and warms both sides.
  for (const [, once] of runs) await once();
  const times = runs.map(() => []);
  for (let i = 0; i < rounds; ++i) {
    for (let r = 0; r < runs.length; ++r) times[r].push(await runs[r][1]());
  }
  console.log(`${"12 writes + 12 read-backs, ms".padEnd(34)} ${"rounds".padStart(6)} ${"median".padStart(9)} ${"p90".padStart(9)} ${"min".padStart(9)} ${"mean".padStart(9)}`);
  runs.forEach(([name], r) => console.log(summary(name, times[r])));
  console.log(`median ratio without security (node-opcua / tillportd): ${(median(times[1]) / median(times[0])).toFixed(2)}`);
  console.log(`median ratio with Basic256Sha256 SignAndEncrypt (node-opcua / tillportd): ${(median(times[3]) / median(times[2])).toFixed(2)}`);
  console.log(`tillportd's cost of security (secure / none): ${(median(times[2]) / median(times[0])).toFixed(2)}`);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);

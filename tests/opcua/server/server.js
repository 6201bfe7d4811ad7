// A small OPC UA server for the tests and the benchmark, on node-opcua.
//
//   node server.js PORT [PKI_FOLDER]
//
// Listens on PORT (all addresses) without security and with each security
// policy (Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss) in
// Sign and SignAndEncrypt, with anonymous access and the user "till" with
// the password "till-secret"; it accepts any client certificate. With
// OPCUA_TEST_SECURE_ONLY=1 in its environment it offers Basic256Sha256
// alone: no endpoint without security, no other policy, no anonymous
// access, and only the client certificates found in
// PKI_FOLDER/own/trusted/certs. It offers in namespace 1:
//   ns=1;s=<Type>   a writable variable of each of the twelve basic types
//                   (Boolean, SByte, Byte, UInt16, UInt32, UInt64, Int16,
//                   Int32, Int64, Float, Double, String)
//   ns=1;i=1001     a writable Int32 with a numeric node id
//   ns=1;s=ReadOnly an Int32 that can be read and not written
//   ns=1;s=Total    an Int32 that adds each value written to what it holds,
//                   so that what is read back is not what was written
// Prints "ready PORT" on standard output once it accepts connections, and
// stops when its standard input closes (so it never outlives the test that
// started it) or on SIGTERM. The server's certificate is kept in
// PKI_FOLDER (a fresh temporary folder by default), so that later runs do
// not make a new one.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { DataType, Variant, VariantArrayType } = require("node-opcua-variant");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { MessageSecurityMode, SecurityPolicy } = require("node-opcua-secure-channel");
const { StatusCodes } = require("node-opcua-status-code");

const kTypes = [
  ["Boolean", DataType.Boolean, false],
  ["SByte", DataType.SByte, 0],
  ["Byte", DataType.Byte, 0],
  ["UInt16", DataType.UInt16, 0],
  ["UInt32", DataType.UInt32, 0],
  ["UInt64", DataType.UInt64, [0, 0]],
  ["Int16", DataType.Int16, 0],
  ["Int32", DataType.Int32, 0],
  ["Int64", DataType.Int64, [0, 0]],
  ["Float", DataType.Float, 0],
  ["Double", DataType.Double, 0],
  ["String", DataType.String, ""],
];

async function main() {
  const port = parseInt(process.argv[2], 10);
  if (!(port > 0 && port < 65536)) throw new Error("usage: node server.js PORT [PKI_FOLDER]");
  let pki = process.argv[3];
  let temporary = false;
  if (!pki) {
    pki = fs.mkdtempSync(path.join(os.tmpdir(), "opcua-test-pki-"));
    temporary = true;
  }
  const secureOnly = process.env.OPCUA_TEST_SECURE_ONLY === "1";
  const manager = (name) =>
    new OPCUACertificateManager({
      rootFolder: path.join(pki, name),
      automaticallyAcceptUnknownCertificate: !secureOnly,
    });
  const modes = [MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt];
  const policies = [SecurityPolicy.Basic256Sha256];
  if (!secureOnly) {
    modes.unshift(MessageSecurityMode.None);
    policies.unshift(SecurityPolicy.None);
    policies.push(SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss);
  }
  const server = new OPCUAServer({
    port,
    serverCertificateManager: manager("own"),
    userCertificateManager: manager("user"),
    securityModes: modes,
    securityPolicies: policies,
    allowAnonymous: !secureOnly,
    userManager: {
      isValidUser: (user, password) => user === "till" && password === "till-secret",
    },
  });
  await server.initialize();

  const namespace = server.engine.addressSpace.getOwnNamespace();
  const objects = server.engine.addressSpace.rootFolder.objects;
  const variable = (nodeId, name, dataType, value, access) =>
    namespace.addVariable({
      organizedBy: objects,
      browseName: name,
      nodeId,
      dataType,
      value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }),
      accessLevel: access,
      userAccessLevel: access,
    });
  const readWrite = "CurrentRead | CurrentWrite";
  for (const [name, dataType, value] of kTypes) variable("s=" + name, name, dataType, value, readWrite);
  variable("i=1001", "Numeric", DataType.Int32, 0, readWrite);
  variable("s=ReadOnly", "ReadOnly", DataType.Int32, 7, "CurrentRead");
  let total = 0;
  namespace.addVariable({
    organizedBy: objects,
    browseName: "Total",
    nodeId: "s=Total",
    dataType: DataType.Int32,
    accessLevel: readWrite,
    userAccessLevel: readWrite,
    value: {
      get: () => new Variant({ dataType: DataType.Int32, value: total }),
      set: (variant) => {
        total = (total + variant.value) | 0;
        return StatusCodes.Good;
      },
    },
  });

  await server.start();
  process.stdout.write("ready " + port + "\n");

  let stopping = false;
  const finish = () => {
    if (temporary) fs.rmSync(pki, { recursive: true, force: true });
    process.exit(0);
  };
  const stop = () => {
    if (stopping) return;
    stopping = true;
    // A session still open can hold the shutdown up: it gets two seconds.
    setTimeout(finish, 2000);
    server.shutdown(0).then(finish, finish);
  };
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.on("error", stop);
  process.stdin.resume();
  process.on("SIGTERM", stop);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

"""Throw-away certificates for the simulators.

make_certs(directory, extra_names) writes a fresh certificate authority and a server
certificate signed by it. The server certificate names localhost, 127.0.0.1 and ::1 plus the
extra names (host names or IP addresses). Clients trust the authority through SSL_CERT_FILE.

Command line: python3 -m sim.certs DIRECTORY [NAME ...] prints the paths as JSON.
"""

import datetime
import ipaddress
import json
import os
import sys
from dataclasses import asdict, dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@dataclass(frozen=True)
class CertPaths:
    ca_cert: str  # PEM of the authority: what a client trusts
    ca_key: str
    cert: str  # PEM of the server certificate
    key: str  # PEM of the server's private key (unencrypted, mode 0600)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _alt_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def _write(path, data, private=False):
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    fd = os.open(path, flags, 0o600 if private else 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _pem_key(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def make_certs(directory, extra_names=(), ca_name="bridge test authority"):
    """Writes ca.pem, ca-key.pem, server.pem and server-key.pem into directory."""
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = now - datetime.timedelta(hours=1)
    not_after = now + datetime.timedelta(days=2)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(_name(ca_name))
        .issuer_name(_name(ca_name))
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    names = ["localhost", "127.0.0.1", "::1"]
    names += [n for n in extra_names if n not in names]
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(names[3] if len(names) > 3 else "localhost"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectAlternativeName([_alt_name(n) for n in names]),
                       critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    paths = CertPaths(
        ca_cert=os.path.join(directory, "ca.pem"),
        ca_key=os.path.join(directory, "ca-key.pem"),
        cert=os.path.join(directory, "server.pem"),
        key=os.path.join(directory, "server-key.pem"),
    )
    _write(paths.ca_cert, ca_cert.public_bytes(serialization.Encoding.PEM))
    _write(paths.ca_key, _pem_key(ca_key), private=True)
    _write(paths.cert, cert.public_bytes(serialization.Encoding.PEM))
    _write(paths.key, _pem_key(key), private=True)
    return paths


def main(argv):
    if len(argv) < 2:
        print("usage: python3 -m sim.certs DIRECTORY [NAME ...]", file=sys.stderr)
        return 2
    print(json.dumps(asdict(make_certs(argv[1], argv[2:]))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

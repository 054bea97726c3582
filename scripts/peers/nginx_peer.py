#!/usr/bin/env python3
"""Real RTMPS peers for tests and benchmarks: a throw-away certificate authority, and nginx
(RTMP module behind the stream module's TLS) as destinations that record what they get.

  nginx_peer.py certs DIR NAME... [--untrusted NAME]...
      DIR/ca.pem (trust it through SSL_CERT_FILE), DIR/NAME.crt + DIR/NAME.key signed by it
      for each NAME; an --untrusted NAME gets a self-signed pair nobody trusts.
  nginx_peer.py conf DIR [options]        writes DIR/nginx.conf (see --help)
  nginx_peer.py run DIR                   replaces itself with nginx in the foreground, so
                                          the caller's child PID is nginx's own: stop it by
                                          that PID (SIGQUIT waits for recordings to close).

Nothing here runs as a daemon, binds a fixed port or touches files outside DIR.
"""
import argparse
import os
import subprocess
import sys

MODULES = "/usr/lib/nginx/modules"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ec_key():
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def certs(args):
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    if not os.path.exists(os.path.join(d, "ca.pem")):
        openssl("req", "-x509", *ec_key(), "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
                "-subj", "/CN=Velvane throw-away test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name in args.names:
        ext = name + ".ext"
        with open(os.path.join(d, ext), "w") as f:
            f.write(f"subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("req", *ec_key(), "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".crt", "-days", "3", "-extfile", ext, cwd=d)
    for name in args.untrusted or []:
        openssl("req", "-x509", *ec_key(), "-keyout", name + ".key", "-out", name + ".crt",
                "-days", "3", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                cwd=d)


def conf(args):
    d = os.path.abspath(args.dir)
    os.makedirs(os.path.join(d, "temp"), exist_ok=True)
    out = [
        f"load_module {MODULES}/ngx_rtmp_module.so;",
        f"load_module {MODULES}/ngx_stream_module.so;",
        "daemon off;", "master_process off;", "worker_processes 1;",
        f"pid {d}/nginx.pid;", f"error_log {d}/error.log {args.log_level};",
        "events { worker_connections 256; }",
    ]
    if args.rtmp:
        out.append("rtmp { server {")
        out.append(f"  listen {args.rtmp}; chunk_size 4096;")
        for app in args.sink or []:
            rec = os.path.join(d, "rec", app)
            os.makedirs(rec, exist_ok=True)
            out.append(f"  application {app} {{ live on; record all; record_path {rec}; "
                       "record_unique on; }")
        if args.relay:
            pushes = "".join(f" push {u};" for u in args.push or [])
            out.append(f"  application {args.relay} {{ live on;{pushes} }}")
        out.append("} }")
    if args.tls_front or args.tls_client:
        out.append("stream {")
        for listen, cert, backend, *rest in args.tls_front or []:
            opts = f" rcvbuf={rest[0]}" if rest else ""
            buf = " proxy_buffer_size 4k;" if rest else ""
            out.append(f"  server {{ listen {listen} ssl{opts}; proxy_pass {backend};{buf}"
                       f" ssl_certificate {d}/{cert}.crt; ssl_certificate_key {d}/{cert}.key; }}")
        for listen, backend, sni in args.tls_client or []:
            out.append(f"  server {{ listen {listen}; proxy_pass {backend}; proxy_ssl on;"
                       f" proxy_ssl_server_name on; proxy_ssl_name {sni}; proxy_ssl_verify on;"
                       f" proxy_ssl_trusted_certificate {d}/ca.pem; }}")
        out.append("}")
    if args.http:
        out.append("http { access_log off;"
                   f" client_body_temp_path {d}/temp/body; proxy_temp_path {d}/temp/proxy;"
                   f" fastcgi_temp_path {d}/temp/fcgi; uwsgi_temp_path {d}/temp/uwsgi;"
                   f" scgi_temp_path {d}/temp/scgi;"
                   f" server {{ listen {args.http}; location /stat {{ rtmp_stat all; }}"
                   " location /control { rtmp_control all; } } }")
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write("\n".join(out) + "\n")


def run(args):
    d = os.path.abspath(args.dir)
    nginx = "/usr/sbin/nginx"
    os.execv(nginx, [nginx, "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("certs")
    c.add_argument("dir")
    c.add_argument("names", nargs="*")
    c.add_argument("--untrusted", action="append")
    c.set_defaults(fn=certs)
    n = sub.add_parser("conf")
    n.add_argument("dir")
    n.add_argument("--rtmp", help="ADDR:PORT of the RTMP side")
    n.add_argument("--sink", action="append", help="an application that records every publish")
    n.add_argument("--relay", help="an application that pushes to every --push URL")
    n.add_argument("--push", action="append")
    n.add_argument("--tls-front", nargs="+", action="append", metavar="X",
                   help="LISTEN CERT BACKEND [RCVBUF]: TLS with CERT's pair, then plain to BACKEND")
    n.add_argument("--tls-client", nargs=3, action="append", metavar=("LISTEN", "BACKEND", "SNI"),
                   help="plain in, verified TLS out to BACKEND as SNI")
    n.add_argument("--http", help="ADDR:PORT for the RTMP stat and control pages")
    n.add_argument("--log-level", default="warn")
    n.set_defaults(fn=conf)
    r = sub.add_parser("run")
    r.add_argument("dir")
    r.set_defaults(fn=run)
    args = p.parse_args()
    if args.cmd == "conf":
        for front in args.tls_front or []:
            if len(front) not in (3, 4):
                p.error("--tls-front takes LISTEN CERT BACKEND [RCVBUF]")
    try:
        args.fn(args)
    except subprocess.CalledProcessError as e:
        sys.stderr.write(e.stderr.decode(errors="replace"))
        sys.exit(1)


if __name__ == "__main__":
    main()

"""Real peers of the built velvane on loopback, for the black-box tests (tests/e2e),
bench/golive.py and scripts/demo; put scripts/ on sys.path and import the modules:

  common        wait_for, child processes that die with the run, the fixed ports
  velvane       the built velvane and its loopback bridge
  app           velvane on a private keyring, trusting only the destinations' CA
  keyring       a private session bus with a throw-away GNOME Keyring; a seeded local key
  destinations  nginx-rtmp d0 ... d7 behind TLS for `localhost` (nginx_peer.py)
  front_door    127.0.0.1:443 forwarding to the destinations, or holding connections
  encoder       FFmpeg publishing a test picture and tone
  obs           OBS's WebSocket server: the fake (fake_obs_peer) or OBS Studio (plan_obs_peer)
  xvfb          a private X server

Every process is started by these modules and stopped by its PID, and dies with the run
(PR_SET_PDEATHSIG) if the run itself is killed."""

// Placeholder page until the real interface exists: polls `status` every 150 ms and shows
// the snapshot with a few headline values.
import { invoke } from './bridge.js';

const POLL_MS = 150;

const FAULTS = {
  VAULT: 'No se pudo acceder al llavero.',
  1935: 'Puerto 1935 ocupado.',
};

const $ = (id) => document.getElementById(id);

function show(snapshot, offline) {
  $('engine').textContent = offline ? 'Sin respuesta' : snapshot.now !== undefined ? 'Activo' : 'Iniciando';
  $('obs').textContent = snapshot.obs ? 'Conectado' : 'Sin conexión';
  $('rtmp').textContent = snapshot.input ? 'Recibiendo' : snapshot.rtmp ? 'En espera' : 'Inactivo';
  $('obs-indicator').classList.toggle('lit', Boolean(snapshot.obs));
  $('rtmp-indicator').classList.toggle('lit', Boolean(snapshot.rtmp));
  $('heading').textContent = offline ? 'Panel sin conexión' : snapshot.fault ? 'Error de inicio' : 'CONTROL DE EMISIÓN';
  const fault = snapshot.fault ? FAULTS[snapshot.fault] ?? 'Operación fallida. Comprueba la configuración.' : '';
  $('fault').textContent = fault;
  $('fault').hidden = !fault;
  if (!offline) $('snapshot').textContent = JSON.stringify(snapshot, null, 2);
}

let last = {};
let inFlight = false;

async function poll() {
  if (inFlight) return;
  inFlight = true;
  try {
    last = await invoke('status');
    show(last, false);
  } catch {
    last = { armed: last.armed };
    show(last, true);
  } finally {
    inFlight = false;
  }
}

poll();
setInterval(poll, POLL_MS);

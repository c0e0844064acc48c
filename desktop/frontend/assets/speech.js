// Helpers of the pages that speak (main window and speak popup): voice pickers and playing a WAV answer.
(function () {
  'use strict';

  // "my_voice" is shown as "My Voice"; the option's value stays the name.
  function voiceLabel(name) {
    return String(name).replace(/_/g, ' ').replace(/(^|\s)(\S)/g, (all, space, first) => space + first.toUpperCase());
  }

  // Refills a picker with `voices` and selects `preferred` when the list holds it, else the first voice.
  function fillVoices(select, voices, preferred) {
    select.replaceChildren(...voices.map((name) => {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = voiceLabel(name);
      return option;
    }));
    select.value = voices.includes(preferred) ? preferred : voices[0];
  }

  // Plays base64 WAV audio; a refused playback (no audio device, autoplay rules) is ignored.
  function playWav(player, wavB64) {
    player.src = 'data:audio/wav;base64,' + wavB64;
    Promise.resolve().then(() => player.play()).catch(() => {});
  }

  const speedText = (value) => Number(value).toFixed(2) + '×';
  const secondsText = (ms) => (Number(ms) / 1000).toFixed(1);

  window.halvaneSpeech = { voiceLabel, fillVoices, playWav, speedText, secondsText };
})();

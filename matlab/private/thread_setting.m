function restore = thread_setting(threads)
%THREAD_SETTING Sets the module's thread count for the caller's call.
%   RESTORE = THREAD_SETTING(THREADS) sets DROVAK_NUM_THREADS to THREADS, a
%   positive whole number, and returns an object that puts the variable back
%   as it was when it is cleared (when the caller returns or fails). With
%   THREADS empty nothing is set and RESTORE is [].

  restore = [];
  if isempty(threads)
    return;
  end
  name = 'DROVAK_NUM_THREADS';
  previous = getenv(name);
  restore = onCleanup(@() restore_variable(name, previous));
  setenv(name, sprintf('%d', double(threads)));
end

function restore_variable(name, previous)
% Puts an environment variable back as it was. An empty value and an unset
% variable mean the same to the module; unset it where the host can.
  if isempty(previous) && exist('unsetenv') ~= 0 %#ok<EXIST>
    unsetenv(name);
  else
    setenv(name, previous);
  end
end


function o = simulation_options(caller, options)
%SIMULATION_OPTIONS The options of a call that runs a panel.
%   O = SIMULATION_OPTIONS(CALLER, OPTIONS) reads the name-value pairs
%   OPTIONS: 'threads' (a positive whole number, default [], the module's
%   own choice), 'seed' (a numeric scalar, default [], no seed) and
%   'stream' (a numeric scalar, default 0). A bad option raises
%   drovak:wrapper:option with a message that starts with CALLER.

  % Without options, the defaults (made once: no option, no message).
  persistent defaults
  if isempty(options) && ~isempty(defaults)
    o = defaults;
    return;
  end
  o = parse_options(caller, 'drovak:wrapper:option', options, ...
                    {'threads', [], @(p) is_whole_number(p, 1, Inf), ...
                     'a positive whole number'
                     'seed', [], @(v) isnumeric(v) && isscalar(v), ...
                     'a numeric scalar'
                     'stream', 0, @(v) isnumeric(v) && isscalar(v), ...
                     'a numeric scalar'});
  if isempty(options)
    defaults = o;
  end
end

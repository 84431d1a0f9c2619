function text = argument_text(name)
%ARGUMENT_TEXT How the module's messages name an argument:
%   'argument 12 (u_site)'.
  [~, num] = drovak_arguments();
  text = sprintf('argument %d (%s)', num.(name), name);
end

// Makes the window's icons (":/icons/...") available.
#pragma once

void InitUiResources();

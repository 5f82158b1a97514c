// Test helper: switches LC_CTYPE for one test and puts the previous locale back.
#pragma once

#include <clocale>
#include <string>

class CtypeLocale
{
public:
    explicit CtypeLocale(const char* name) : m_Old(setlocale(LC_CTYPE, nullptr))
    {
        m_Ok = setlocale(LC_CTYPE, name);
    }
    ~CtypeLocale() { setlocale(LC_CTYPE, m_Old.c_str()); }
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;
    bool ok() const { return m_Ok; }

private:
    std::string m_Old;
    bool m_Ok;
};
